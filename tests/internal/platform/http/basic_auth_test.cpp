#include "internal/platform/http/basic_auth.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

TEST(BasicAuth, UserColonPassword) {
  EXPECT_EQ(BasicAuth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicAuth("", ""), "Basic Og==");
  EXPECT_EQ(BasicAuth("a:b", "\xc3\xa9"), "Basic YTpiOsOp");  // bytes as they are
}

}  // namespace
}  // namespace platform::http

#include "internal/platform/http/basic_auth.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::http {
namespace {

TEST(Base64, PaddingAndAlphabet) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},    {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/"},  // the last two letters of the alphabet
      {std::string("\x00\x00", 2), "AAA="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Base64(c.in), c.want);
  }
}

// Inputs past a few MiB are encoded in pieces; the text must read as one.
TEST(Base64, LongInputIsOneText) {
  std::string in, want;
  for (int i = 0; i < (1 << 20) + 5; ++i) {
    in += "foo";
    want += "Zm9v";
  }
  in += "f";
  want += "Zg==";
  EXPECT_EQ(Base64(in), want);
}

TEST(BasicAuth, UserColonPassword) {
  EXPECT_EQ(BasicAuth("Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(BasicAuth("", ""), "Basic Og==");
  EXPECT_EQ(BasicAuth("a:b", "\xc3\xa9"), "Basic YTpiOsOp");  // bytes as they are
}

}  // namespace
}  // namespace platform::http

// Including this header runs libcurl's global set-up once, before any test
// of the program, as main does before any thread exists.
#pragma once

#include <gtest/gtest.h>

#include "internal/platform/http/client.h"

namespace testsupport {

class CurlEnvironment : public testing::Environment {
 public:
  void SetUp() override { platform::http::GlobalInit(); }
};

// One registration per program, however many files include this header.
inline testing::Environment* const kCurlEnvironment =
    testing::AddGlobalTestEnvironment(new CurlEnvironment);

}  // namespace testsupport

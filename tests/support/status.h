// Assertions on platform::Result and platform::Status that print the error
// text on failure, in the spirit of Abseil's status matchers:
//   ASSERT_TRUE(IsOk(result));
//   EXPECT_TRUE(HasError(result, "parse \"x\": Bad scheme"));
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <string_view>

#include "internal/platform/error/result.h"

namespace testsupport {

// Success when `r` holds a value; otherwise a failure naming the error.
template <class T>
::testing::AssertionResult IsOk(const std::expected<T, platform::Error>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << r.error().text;
}

// Success when `r` holds an error whose text is exactly `text`.
template <class T>
::testing::AssertionResult HasError(const std::expected<T, platform::Error>& r,
                                    std::string_view text) {
  if (r) return ::testing::AssertionFailure() << "succeeded; wanted error: " << text;
  if (r.error().text == text) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "error: " << r.error().text << "\nwanted: " << text;
}

}  // namespace testsupport

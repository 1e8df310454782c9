// A test fixture that sets the local zone (TZ) for one test and puts the
// previous value back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace testsupport {

class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  static void UseZone(std::string_view zone) {
    setenv("TZ", std::string(zone).c_str(), 1);
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace testsupport

#include "internal/exporter/time_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/builders.h"
#include "tests/support/status.h"

namespace exporter {
namespace {

using namespace std::chrono_literals;
using testsupport::HasError;
using testsupport::IsOk;

TEST(DeliveryTimeLimit, TheTargetsTimeoutOrTheDeliveryLimit) {
  struct Case {
    std::string timeout;
    std::chrono::milliseconds limit;
    std::string cause;
  };
  const Case kCases[] = {
      {"", 60'000'000ms, "timed out after 60000s (the delivery time limit)"},
      {"30s", 30s, "timed out after 30s (the target's timeout)"},
      {"1m30s", 90s, "timed out after 1m30s (the target's timeout)"},
      {"1.5s", 1500ms, "timed out after 1.5s (the target's timeout)"},
      // Finer than libcurl's milliseconds: rounded up, never to "none".
      {"1ns", 1ms, "timed out after 1ns (the target's timeout)"},
      {"250us", 1ms, "timed out after 250us (the target's timeout)"},
      // The limit itself is allowed.
      {"16h40m", 60'000'000ms, "timed out after 16h40m (the target's timeout)"},
      {"60000s", 60'000'000ms, "timed out after 60000s (the target's timeout)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.timeout);
    appconfig::ExportTarget target = testsupport::KivoTarget("http://127.0.0.1:8080");
    target.Timeout = c.timeout;
    auto limit = DeliveryTimeLimit(target);
    ASSERT_TRUE(IsOk(limit));
    EXPECT_EQ(limit->limit, c.limit);
    EXPECT_EQ(limit->cause, c.cause);
  }
}

TEST(DeliveryTimeLimit, TimeoutsThatCannotServe) {
  struct Case {
    std::string timeout, want;
  };
  const std::string of = "timeout of export target http://noc:********@127.0.0.1:8080: ";
  const Case kCases[] = {
      {"30", of + "invalid duration \"30\""},
      {"30 s", of + "invalid duration \"30 s\""},
      {"30S", of + "invalid duration \"30S\""},
      {"1d", of + "invalid duration \"1d\""},
      {"@every 30s", of + "invalid duration \"@every 30s\""},
      {"0", of + "\"0\" is not above zero"},
      {"0s", of + "\"0s\" is not above zero"},
      {"-5s", of + "\"-5s\" is not above zero"},
      {"60000.001s", of + "\"60000.001s\" is above 60000s, the most a delivery may take"},
      {"17h", of + "\"17h\" is above 60000s, the most a delivery may take"},
      {"9999999h", of + "invalid duration \"9999999h\""},  // past 64-bit nanoseconds
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.timeout);
    appconfig::ExportTarget target = testsupport::KivoTarget("http://noc:pw@127.0.0.1:8080");
    target.Timeout = c.timeout;
    EXPECT_TRUE(HasError(DeliveryTimeLimit(target), c.want));
  }
}

}  // namespace
}  // namespace exporter

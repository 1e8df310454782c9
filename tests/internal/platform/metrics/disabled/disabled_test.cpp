// A program of its own: metrics are never enabled in it, as in a service
// started without PROM2KIVO_METRICS_ADDRESS.
#include <gtest/gtest.h>

#include "internal/platform/metrics/recorder.h"

namespace {

using namespace platform::metrics;

TEST(MetricsDisabled, NothingToCountInAndNoPage) {
  ASSERT_FALSE(Enabled());
  EXPECT_EQ(Global(), nullptr);
  // What a caller without a Recorder hands the run calls.
  RunStarted(nullptr, 0.5, 60.0);
  RunEnded(nullptr, platform::cron::RunResult::kSuccess, 0.1, 1718000000);
  RunSkipped(nullptr);
  EXPECT_EQ(Exposition(), "");
  EXPECT_FALSE(Enabled());
}

}  // namespace

// A program of its own: no Recorder is ever made in it, as in a service
// started without PROM2KIVO_METRICS_ADDRESS.
#include <gtest/gtest.h>

#include "internal/platform/metrics/recorder.h"

namespace {

using namespace platform::metrics;

TEST(MetricsDisabled, NothingToCountIn) {
  // What a caller without a Recorder hands the run calls.
  RunStarted(nullptr, 0.5, 60.0);
  RunEnded(nullptr, platform::cron::RunResult::kSuccess, 0.1, 1718000000);
  RunSkipped(nullptr);
}

}  // namespace

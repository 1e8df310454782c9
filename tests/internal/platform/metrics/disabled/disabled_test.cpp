// A program of its own: metrics are never enabled in it, as in a service
// started without PROM2KIVO_METRICS_ADDRESS.
#include <gtest/gtest.h>

#include "internal/platform/metrics/recorder.h"

namespace {

using namespace platform::metrics;

TEST(MetricsDisabled, EveryCallIsANoOp) {
  ASSERT_FALSE(Enabled());
  EXPECT_EQ(Global(), nullptr);
  for (const EntryState state : {EntryState::kScheduled, EntryState::kRejected, EntryState::kNever}) {
    EXPECT_EQ(AddEntry(Kind::kLinks, 0, "trunk-a", state), nullptr);
  }
  Entry* e = AddEntry(Kind::kCallStats, 1, "site", EntryState::kScheduled);
  RunStarted(e, 0.5);
  RunEnded(e, RunResult::kSuccess, 0.1, 1718000000);
  RunSkipped(e);
  QueryAnswered(200);
  QueryAnswered(-1);
  DeliveryAnswered(Kind::kLinks, 503);
  EXPECT_EQ(Exposition(), "");
  EXPECT_FALSE(Enabled());
}

}  // namespace

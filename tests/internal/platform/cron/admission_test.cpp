// Runs due together start in turn on each loop (Admission): a burst holds
// the memory of a few runs at a time, every due run still gets through, and
// runs held by a hung peer stop counting after the hold time.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "internal/platform/cron/scheduler.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_probe.h"

namespace platform::cron {
namespace {

using namespace std::chrono_literals;
using testsupport::ProbeJob;
using testsupport::RunProbe;
using testsupport::SchedulerRig;
using Counts = RunProbe::Counts;

TEST(Admission, BurstStartsInTurnAndEveryDueRunGetsThrough) {
  SchedulerRig rig(Admission{.max_started = 4, .hold = 10s});
  auto runs = std::make_shared<RunProbe>();
  runs->Hold(true);
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(rig.scheduler.AddJob("* * * * * *", ProbeJob(runs)));
  rig.Start();
  rig.clock.Advance();
  // Four start; the others wait for a turn, which neither the time (it
  // stands still) nor an end (all four are held) gives them.
  ASSERT_TRUE(runs->WaitForStarted(4));
  rig.Settle();
  EXPECT_EQ(runs->Now().started, 4);
  // Once they end, all twelve runs of the due second get through, never
  // more than four at a time.
  runs->Release();
  EXPECT_TRUE(runs->WaitFor([](const Counts& c) { return c.ended >= 12; }));
  rig.scheduler.Stop();
  EXPECT_EQ(runs->Now().started, 12);
  EXPECT_EQ(runs->Now().most_in_progress, 4);
}

// Three entries whose runs all hang, two turns: each due second, two runs
// start; the third waits exactly the hold time, and no longer.
TEST(Admission, HungRunsStopCountingAfterTheHold) {
  SchedulerRig rig(Admission{.max_started = 2, .hold = 200ms});
  auto hung = std::make_shared<RunProbe>();
  hung->Hold(true);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig.scheduler.AddJob("* * * * * *", ProbeJob(hung)));
  rig.Start();
  struct Step {
    std::string_view name;
    std::chrono::milliseconds advance;
    int started;
  };
  const Step steps[] = {
      {"10:00:01, two turns", 1000ms, 2},
      {"just before the hold has passed", 199ms, 2},
      {"the hold has passed", 1ms, 3},
      // The run started at :01.2 counts until :01.4, which has passed: two
      // of the three due runs start at once.
      {"10:00:02", 800ms, 5},
      {"just before the hold has passed again", 199ms, 5},
      {"the hold has passed again", 1ms, 6},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    rig.clock.Advance(step.advance);
    ASSERT_TRUE(hung->WaitForStarted(step.started));
    rig.Settle();
    EXPECT_EQ(hung->Now().started, step.started);
  }
  rig.scheduler.Stop();
  hung->Release();
  EXPECT_TRUE(hung->WaitFor([](const Counts& c) { return c.in_progress == 0; }));
}

}  // namespace
}  // namespace platform::cron

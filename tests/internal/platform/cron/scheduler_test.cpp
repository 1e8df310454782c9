#include "internal/platform/cron/scheduler.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>


#include "internal/platform/cron/guard.h"
#include "internal/platform/cron/parse.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process.h"
#include "tests/support/run_probe.h"

namespace platform::cron {
namespace {

using namespace std::chrono_literals;
using testsupport::ManualClock;
using testsupport::SchedulerRig;

// Generous bound for anything that should happen within a second or two.
constexpr auto kPatience = 10s;

// The log at the threshold in force, for the life of the object.
class LogCapture : public testsupport::LogCapture {
 public:
  LogCapture() : testsupport::LogCapture(std::nullopt) {}
};

using testsupport::ProbeJob;
using testsupport::RunProbe;
using Counts = RunProbe::Counts;

Job JobFor(const std::shared_ptr<RunProbe>& probe) { return ProbeJob(probe); }

// What the hooks of a job saw, woken by each call.
struct SeenHooks final : RunHooks {
  struct Start {
    std::chrono::system_clock::duration lag;
    std::optional<std::chrono::seconds> interval;
  };
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Start> starts;
  std::vector<RunResult> ends;
  int skipped = 0;

  void Started(std::chrono::steady_clock::time_point, std::chrono::system_clock::duration lag,
               std::optional<std::chrono::seconds> interval) override {
    std::lock_guard lock(mu);
    starts.push_back({lag, interval});
    changed.notify_all();
  }
  void Ended(std::chrono::steady_clock::time_point, RunResult result,
             std::chrono::steady_clock::duration) override {
    std::lock_guard lock(mu);
    ends.push_back(result);
    changed.notify_all();
  }
  void Skipped() override {
    std::lock_guard lock(mu);
    ++skipped;
    changed.notify_all();
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kPatience, pred);
  }
};

// Sets TZ for the life of the object (before the scheduler is made, which
// reads it) and puts the previous value back.
class Zone {
 public:
  explicit Zone(const char* zone) {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~Zone() {
    if (saved_) setenv("TZ", saved_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

// Stop must return on its own; a hung Stop fails the test instead of
// hanging it (the thread is then left behind, detached, so that no future's
// destructor waits for it).
bool StopsPromptly(Scheduler& s) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> stopped = done->get_future();
  std::thread([&s, done] {
    s.Stop();
    done->set_value();
  }).detach();
  return stopped.wait_for(kPatience) == std::future_status::ready;
}

TEST(Scheduler, RunsDueJobsAndSkipsRejectedExpressions) {
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  auto every_second = std::make_shared<RunProbe>();
  auto yearly = std::make_shared<RunProbe>();
  EXPECT_TRUE(s.AddJob("* * * * * *", JobFor(every_second)).has_value());
  EXPECT_TRUE(s.AddJob("@yearly", JobFor(yearly)).has_value());
  Job never;
  never.run = []() -> asio::awaitable<platform::cron::RunResult> {
    ADD_FAILURE() << "rejected job ran";
    co_return platform::cron::RunResult::kSuccess;
  };
  const Status rejected = s.AddJob("60 * * * * *", std::move(never));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().text, "second field: value 60 outside 0-59 in \"60\"");

  rig.Start();
  EXPECT_TRUE(s.Running());
  for (int run = 1; run <= 3; ++run) {
    clock.Advance();
    EXPECT_TRUE(every_second->WaitForStarted(run));
  }
  ASSERT_TRUE(StopsPromptly(s));
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(every_second->Now().started, 3);
  EXPECT_EQ(yearly->Now().started, 0);
}

TEST(Scheduler, NoRunsAtStartOrAfterStop) {
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  auto hourly = std::make_shared<RunProbe>();
  auto every_second = std::make_shared<RunProbe>();
  ASSERT_TRUE(s.AddJob("@every 1h", JobFor(hourly)).has_value());
  ASSERT_TRUE(s.AddJob("* * * * * *", JobFor(every_second)).has_value());
  rig.Start();
  // The planner waits for the first due second; the time has not moved.
  EXPECT_EQ(clock.Waits(), 1u);
  EXPECT_EQ(every_second->Now().started, 0);
  clock.Advance();
  ASSERT_TRUE(every_second->WaitForStarted(1));
  ASSERT_TRUE(StopsPromptly(s));
  // Nothing waits on the clock any more, so no step can start a run.
  EXPECT_TRUE(clock.WaitForNoWaits());
  clock.Advance(2s);
  rig.Settle();
  EXPECT_EQ(every_second->Now().started, 1);
  EXPECT_EQ(hourly->Now().started, 0);
}

TEST(Scheduler, StartAndStopAreIdempotentAndRestartable) {
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  s.Stop();  // not running: nothing to do
  EXPECT_FALSE(s.Running());
  auto probe = std::make_shared<RunProbe>();
  ASSERT_TRUE(s.AddJob("* * * * * *", JobFor(probe)).has_value());
  rig.Start();
  rig.Start();
  EXPECT_TRUE(s.Running());
  EXPECT_EQ(clock.Waits(), 1u);  // one planner, not two
  ASSERT_TRUE(StopsPromptly(s));
  ASSERT_TRUE(StopsPromptly(s));
  EXPECT_FALSE(s.Running());

  rig.Start();
  clock.Advance();
  EXPECT_TRUE(probe->WaitForStarted(1));
  ASSERT_TRUE(StopsPromptly(s));
  EXPECT_EQ(probe->Now().started, 1);
}

// Nothing falls due for centuries, or ever: the planner waits (it must not
// spin on a due time the clock cannot hold), wakes once an hour to look at
// the wall clock again, and a stop still gets through.
TEST(Scheduler, StopsPromptlyWithNothingDue) {
  for (std::string_view expr : {"0 0 0 30 2 *", "@every 2562047h", "@every 2100000h"}) {
    SCOPED_TRACE(expr);
    // Left behind if Stop hangs, so that its destructor does not hang too.
    auto* rig = new SchedulerRig;
    auto never = std::make_shared<RunProbe>();
    ASSERT_TRUE(rig->scheduler.AddJob(expr, JobFor(never)).has_value());
    rig->Start();
    ASSERT_EQ(rig->clock.Waits(), 1u);
    rig->clock.Advance(59min);
    rig->Settle();
    EXPECT_EQ(rig->clock.Waits(), 1u);  // still the first wait
    rig->clock.Advance(1min);
    EXPECT_TRUE(rig->clock.WaitForWaits(1));  // woke, found nothing due, waits again
    if (StopsPromptly(rig->scheduler)) {
      delete rig;
    } else {
      ADD_FAILURE() << "Stop did not return";
    }
    EXPECT_EQ(never->Now().started, 0);
  }
}

TEST(WakeTime, DueTimeCappedAtTheIdleSleep) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point now = Clock::from_time_t(1'714'557'600) + 700ms;  // 2024-05-01
  const Clock::time_point idle = now + std::chrono::hours(100'000);
  const std::time_t idle_seconds = 1'714'557'600 + 100'000LL * 3600;
  struct Case {
    std::string_view name;
    std::optional<std::time_t> next;
    Clock::time_point want;
  };
  const Case cases[] = {
      {"no next time", std::nullopt, idle},
      {"next second", 1'714'557'601, Clock::from_time_t(1'714'557'601)},
      {"already past", 1'714'557'000, Clock::from_time_t(1'714'557'000)},
      {"just inside the cap", idle_seconds - 1, Clock::from_time_t(idle_seconds - 1)},
      {"beyond the cap", idle_seconds + 1, idle},
      // Centuries ahead: in nanoseconds beyond what the clock can hold.
      {"@every 2562047h", 1'714'557'600 + 2'562'047LL * 3600, idle},
      {"largest time", std::numeric_limits<std::time_t>::max(), idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WakeTime(c.next, now), c.want);
  }
}

// The loop never waits for runs: a run that outlasts the interval overlaps
// the next one, and Stop does not wait for runs in progress either.
TEST(Scheduler, SlowRunsOverlapAndStopDoesNotWaitForThem) {
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  auto probe = std::make_shared<RunProbe>();
  probe->Hold(true);
  ASSERT_TRUE(s.AddJob("* * * * * *", JobFor(probe)).has_value());
  rig.Start();
  clock.Advance();
  EXPECT_TRUE(probe->WaitForStarted(1));
  clock.Advance();
  const bool overlapped = probe->WaitFor([](const Counts& c) { return c.in_progress >= 2; });
  const bool stopped = StopsPromptly(s);
  probe->Release();
  EXPECT_TRUE(overlapped);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(probe->WaitFor([](const Counts& c) { return c.in_progress == 0; }));
}

TEST(Scheduler, JobAddedWhileRunningIsPlanned) {
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  rig.Start();
  auto probe = std::make_shared<RunProbe>();
  ASSERT_TRUE(s.AddJob("* * * * * *", JobFor(probe)).has_value());
  rig.Settle();  // the planner takes the entry on its loop
  clock.Advance();
  EXPECT_TRUE(probe->WaitForStarted(1));
  ASSERT_TRUE(StopsPromptly(s));
}

// A removed entry starts no run from the moment Remove returns, while a
// run of it already in progress goes on to its end; the entries that stay
// keep their plans, with no extra run and none missed; an entry added in
// the same change is planned from the time it is added. Ids not held
// (removed twice, never given) are passed over.
TEST(Scheduler, RemovedEntriesStopAndTheOthersKeepTheirPlans) {
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  auto kept = std::make_shared<RunProbe>();
  auto removed = std::make_shared<RunProbe>();
  auto added = std::make_shared<RunProbe>();
  const EntryId kept_id = s.Add(*Parse("*/10 * * * * *"), JobFor(kept));
  const EntryId removed_id = s.Add(*Parse("* * * * * *"), JobFor(removed));
  removed->Hold(true);
  rig.Start();
  clock.Advance(5s);  // 10:00:05: the removed entry's run is held
  ASSERT_TRUE(removed->WaitForStarted(1));
  const int removed_before = removed->Now().started;

  const EntryId gone[] = {removed_id, removed_id, 999};
  s.Remove(gone);
  const EntryId added_id = s.Add(*Parse("@every 3s"), JobFor(added));  // from 10:00:05
  rig.Settle();
  EXPECT_NE(added_id, removed_id);  // ids are never reused
  EXPECT_NE(added_id, kept_id);

  clock.Advance(3s);  // 10:00:08
  EXPECT_TRUE(added->WaitForStarted(1));
  clock.Advance(2s);  // 10:00:10
  EXPECT_TRUE(kept->WaitForStarted(1));
  clock.Advance(1s);  // 10:00:11
  EXPECT_TRUE(added->WaitForStarted(2));
  rig.Settle();
  EXPECT_EQ(removed->Now().started, removed_before);
  EXPECT_EQ(kept->Now().started, 1);
  EXPECT_EQ(added->Now().started, 2);
  // The run in progress was not cut short: it ends when released.
  EXPECT_EQ(removed->Now().in_progress, removed_before);
  removed->Release();
  EXPECT_TRUE(removed->WaitFor([](const Counts& c) { return c.in_progress == 0; }));
  ASSERT_TRUE(StopsPromptly(s));
}

// Removing before the start or after a stop: the entry is not planned by a
// later start.
TEST(Scheduler, RemovedWhileStoppedIsNotPlannedAtStart) {
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  auto stays = std::make_shared<RunProbe>();
  auto goes = std::make_shared<RunProbe>();
  s.Add(*Parse("* * * * * *"), JobFor(stays));
  const EntryId id = s.Add(*Parse("* * * * * *"), JobFor(goes));
  s.Remove(std::span(&id, 1));
  rig.Start();
  rig.clock.Advance();
  EXPECT_TRUE(stays->WaitForStarted(1));
  ASSERT_TRUE(StopsPromptly(s));
  const EntryId again = s.Add(*Parse("* * * * * *"), JobFor(goes));
  s.Remove(std::span(&again, 1));
  rig.Start();
  rig.clock.Advance();
  EXPECT_TRUE(stays->WaitForStarted(2));
  rig.Settle();
  EXPECT_EQ(goes->Now().started, 0);
  ASSERT_TRUE(StopsPromptly(s));
}

// A due run of a removed entry that waits for its turn (the loop starts a
// few at a time) still starts: it fell due before the removal.
TEST(Scheduler, RemovalKeepsRunsWaitingForTheirTurn) {
  SchedulerRig rig(Admission{.max_started = 1, .hold = std::chrono::hours(1)});
  Scheduler& s = rig.scheduler;
  auto first = std::make_shared<RunProbe>();
  auto second = std::make_shared<RunProbe>();
  first->Hold(true);
  s.Add(*Parse("* * * * * *"), JobFor(first));
  const EntryId id = s.Add(*Parse("*/2 * * * * *"), JobFor(second));
  rig.Start();
  rig.clock.Advance();  // 10:00:01: the first entry's run holds the one turn
  ASSERT_TRUE(first->WaitForStarted(1));
  ASSERT_TRUE(rig.clock.WaitForWaits(1));  // the planner waits for 10:00:02
  const std::uint64_t begun = rig.clock.WaitsBegun();
  rig.clock.Advance();  // 10:00:02: both due, both wait
  // The planner has taken the second and waits again.
  ASSERT_TRUE(rig.clock.WaitForWaitsBegun(begun + 1));
  EXPECT_EQ(second->Now().started, 0);  // waits for its turn
  s.Remove(std::span(&id, 1));
  first->Release();
  EXPECT_TRUE(second->WaitForStarted(1));
  ASSERT_TRUE(StopsPromptly(s));
}

// The hooks learn how late each run started and the time from its due time
// to the entry's next one: the schedule's real gap (a weekday entry shows
// the weekend), and after a late wake-up the gap to the time planned from
// it, since missed times are not made up.
TEST(Scheduler, HooksSeeTheLagAndTheIntervalToTheNextDueTime) {
  struct Step {
    std::string_view name;
    std::chrono::seconds advance;
    std::chrono::seconds lag;
    std::chrono::seconds interval;
  };
  struct Case {
    std::string_view expr;
    std::vector<Step> steps;
  };
  // The clock starts at 10:00:00 UTC on Wednesday 1 May 2024.
  const Case cases[] = {
      {"*/10 * * * * *",
       {{"on time", 10s, 0s, 10s},
        {"late by 15 s: 10:00:35 runs the 10:00:20 run, next 10:00:40", 25s, 15s, 20s}}},
      {"0 0 9 * * MON-FRI",
       {{"Thursday, next Friday", 23h, 0s, 24h}, {"Friday, next Monday", 24h, 0s, 72h}}},
      {"@every 90s", {{"first", 90s, 0s, 90s}}},
  };
  Zone utc("UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    SchedulerRig rig;
    auto hooks = std::make_shared<SeenHooks>();
    Job job = JobFor(std::make_shared<RunProbe>());
    job.hooks = hooks;
    ASSERT_TRUE(rig.scheduler.AddJob(c.expr, std::move(job)).has_value());
    rig.Start();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE(step.name);
      // Steps longer than the planner's longest wait wake it on the way.
      for (auto left = std::chrono::duration_cast<std::chrono::steady_clock::duration>(step.advance);
           left > 0s;) {
        const auto by = std::min<std::chrono::steady_clock::duration>(left, 1h);
        ASSERT_TRUE(rig.clock.WaitForWaits(1));
        rig.clock.Advance(by);
        left -= by;
      }
      ASSERT_TRUE(hooks->WaitFor([&] { return hooks->starts.size() > i; }));
      std::lock_guard lock(hooks->mu);
      ASSERT_EQ(hooks->starts.size(), i + 1);
      EXPECT_EQ(hooks->starts[i].lag, step.lag);
      EXPECT_EQ(hooks->starts[i].interval, step.interval);
    }
    ASSERT_TRUE(StopsPromptly(rig.scheduler));
  }
}

size_t Count(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// "YYYY/MM/DD hh:mm:ss cron: panic running job: <what>\n" and a trace.
std::regex FaultLine(const std::string& what) {
  return std::regex("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} cron: panic running job: " +
                    what + "\n(.+\n)+$");
}

TEST(RunGuard, FaultEndsOnlyTheRunAndWritesOneFaultLine) {
  struct Case {
    std::string name;
    std::function<void()> job;
    std::string what;  // regex for the description
  };
  const Case cases[] = {
      {"abnormal end", [] { throw AbnormalEnd("unexpected result type \"scalar\""); },
       "unexpected result type \"scalar\""},
      {"other exception", [] { throw std::runtime_error("boom"); }, "boom"},
      {"not an exception", [] { throw 42; }, "unknown exception"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    RunGuarded(c.job);
    EXPECT_TRUE(std::regex_match(capture.Text(), FaultLine(c.what))) << capture.Text();
  }
  LogCapture capture;
  bool ran = false;
  RunGuarded([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_EQ(capture.Text(), "");
}

TEST(Scheduler, FaultingJobStaysScheduled) {
  LogCapture capture;
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  auto probe = std::make_shared<RunProbe>();
  auto hooks = std::make_shared<SeenHooks>();
  Job faulty;
  faulty.run = [probe]() -> asio::awaitable<platform::cron::RunResult> {
    co_await probe->Run();
    throw AbnormalEnd("bad reply");
  };
  faulty.hooks = hooks;
  ASSERT_TRUE(s.AddJob("* * * * * *", std::move(faulty)).has_value());
  rig.Start();
  for (int run = 1; run <= 2; ++run) {
    clock.Advance();
    EXPECT_TRUE(probe->WaitForStarted(run));
  }
  // A run's end is told after its fault line is written.
  EXPECT_TRUE(hooks->WaitFor([&] { return hooks->ends.size() >= 2; }));
  ASSERT_TRUE(StopsPromptly(s));
  EXPECT_EQ(hooks->ends, (std::vector<RunResult>{RunResult::kFault, RunResult::kFault}));
  EXPECT_EQ(Count(capture.Text(), "cron: panic running job: bad reply\n"), 2u) << capture.Text();
}

// Runs of one job pile up only to the job's bound: a due run past it is
// skipped, the first skip of a streak and the run that starts again each
// write one warning line, and the hooks see every start, end and skip.
TEST(Scheduler, SkipsRunsPastTheInFlightBoundWithOneWarningEachWay) {
  LogCapture capture;
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  auto probe = std::make_shared<RunProbe>();
  probe->Hold(true);
  auto hooks = std::make_shared<SeenHooks>();
  Job job = JobFor(probe);
  job.name = [] { return std::string("Worker Links {Source:a}"); };
  job.max_in_flight = 2;
  job.hooks = hooks;
  ASSERT_TRUE(s.AddJob("* * * * * *", std::move(job)).has_value());
  rig.Start();
  for (int run = 1; run <= 2; ++run) {
    clock.Advance();
    ASSERT_TRUE(probe->WaitForStarted(run));
  }
  for (int skip = 1; skip <= 2; ++skip) {
    clock.Advance();
    EXPECT_TRUE(hooks->WaitFor([&] { return hooks->skipped >= skip; }));
  }
  EXPECT_EQ(probe->Now().started, 2);
  probe->Release();
  // Both runs have ended once the hooks say so, and only then is there room.
  EXPECT_TRUE(hooks->WaitFor([&] { return hooks->ends.size() >= 2; }));
  clock.Advance();
  EXPECT_TRUE(probe->WaitForStarted(3));
  EXPECT_TRUE(probe->WaitFor([](const Counts& c) { return c.in_progress == 0; }));
  ASSERT_TRUE(StopsPromptly(s));

  const std::string text = capture.Text();
  EXPECT_EQ(Count(text, "\"level\":\"warning\""), 2u) << text;
  EXPECT_EQ(Count(text, "Worker Links {Source:a}: run skipped, 2 runs still in flight"), 1u)
      << text;
  EXPECT_EQ(Count(text, "Worker Links {Source:a}: runs resumed after 2 skipped"), 1u) << text;
  std::lock_guard lock(hooks->mu);
  EXPECT_EQ(hooks->skipped, 2);
  EXPECT_EQ(hooks->starts.size(), 3u);
}

}  // namespace
}  // namespace platform::cron

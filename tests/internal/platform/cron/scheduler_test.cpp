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
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "internal/platform/cron/guard.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/log/log.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process.h"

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

// Counts runs, tracks how many are in progress, and can hold runs until
// released. Shared with the jobs, which may outlive a test's locals.
struct Probe {
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int in_progress = 0;
  int most_in_progress = 0;
  bool hold = false;

  // One run: counted at once, then held (without holding up the loop)
  // while `hold` is set, for at most kPatience.
  asio::awaitable<bool> Run() {
    {
      std::lock_guard lock(mu);
      ++started;
      ++in_progress;
      most_in_progress = std::max(most_in_progress, in_progress);
      changed.notify_all();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto waited = 0ms; waited < kPatience; waited += 10ms) {
      {
        std::lock_guard lock(mu);
        if (!hold) break;
      }
      timer.expires_after(10ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    {
      std::lock_guard lock(mu);
      --in_progress;
      changed.notify_all();
    }
    co_return true;
  }
  template <class Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kPatience, pred);
  }
  int Started() {
    std::lock_guard lock(mu);
    return started;
  }
  void Release() {
    std::lock_guard lock(mu);
    hold = false;
    changed.notify_all();
  }
};

// Whether `pred` becomes true within kPatience, looking every millisecond.
template <class Pred>
bool Eventually(Pred pred) {
  for (auto waited = 0ms; waited < kPatience; waited += 1ms) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Long enough for the planner, which looks at the clock every millisecond,
// to have done whatever it would do: the grace period of a "nothing happens".
constexpr auto kSettle = 50ms;

Job JobFor(const std::shared_ptr<Probe>& probe) {
  Job job;
  job.name = [] { return std::string("probe"); };
  job.run = [probe] { return probe->Run(); };
  return job;
}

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
  auto every_second = std::make_shared<Probe>();
  auto yearly = std::make_shared<Probe>();
  EXPECT_TRUE(s.AddJob("* * * * * *", JobFor(every_second)).has_value());
  EXPECT_TRUE(s.AddJob("@yearly", JobFor(yearly)).has_value());
  Job never;
  never.run = []() -> asio::awaitable<bool> {
    ADD_FAILURE() << "rejected job ran";
    co_return true;
  };
  const Status rejected = s.AddJob("60 * * * * *", std::move(never));
  ASSERT_FALSE(rejected.has_value());
  EXPECT_EQ(rejected.error().text, "second field: value 60 outside 0-59 in \"60\"");

  rig.Start();
  EXPECT_TRUE(s.Running());
  for (int run = 1; run <= 3; ++run) {
    clock.Advance();
    EXPECT_TRUE(every_second->WaitFor([&] { return every_second->started >= run; }));
  }
  ASSERT_TRUE(StopsPromptly(s));
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(every_second->Started(), 3);
  EXPECT_EQ(yearly->Started(), 0);
}

TEST(Scheduler, NoRunsAtStartOrAfterStop) {
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  auto hourly = std::make_shared<Probe>();
  auto every_second = std::make_shared<Probe>();
  ASSERT_TRUE(s.AddJob("@every 1h", JobFor(hourly)).has_value());
  ASSERT_TRUE(s.AddJob("* * * * * *", JobFor(every_second)).has_value());
  rig.Start();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(every_second->Started(), 0);
  clock.Advance();
  ASSERT_TRUE(every_second->WaitFor([&] { return every_second->started >= 1; }));
  ASSERT_TRUE(StopsPromptly(s));
  const int runs_at_stop = every_second->Started();
  clock.Advance(2s);
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(every_second->Started(), runs_at_stop);
  EXPECT_EQ(hourly->Started(), 0);
}

TEST(Scheduler, StartAndStopAreIdempotentAndRestartable) {
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  s.Stop();  // not running: nothing to do
  EXPECT_FALSE(s.Running());
  auto probe = std::make_shared<Probe>();
  ASSERT_TRUE(s.AddJob("* * * * * *", JobFor(probe)).has_value());
  rig.Start();
  rig.Start();
  EXPECT_TRUE(s.Running());
  ASSERT_TRUE(StopsPromptly(s));
  ASSERT_TRUE(StopsPromptly(s));
  EXPECT_FALSE(s.Running());

  const int before = probe->Started();
  rig.Start();
  clock.Advance();
  EXPECT_TRUE(probe->WaitFor([&] { return probe->started > before; }));
  ASSERT_TRUE(StopsPromptly(s));
}

// Nothing falls due for centuries, or ever: the loop sleeps (it must not
// spin on a due time the clock cannot hold) and a stop still gets through.
TEST(Scheduler, StopsPromptlyWithNothingDue) {
  for (std::string_view expr : {"0 0 0 30 2 *", "@every 2562047h", "@every 2100000h"}) {
    SCOPED_TRACE(expr);
    // Left behind if Stop hangs, so that its destructor does not hang too.
    auto* s = new Scheduler;
    auto never = std::make_shared<Probe>();
    ASSERT_TRUE(s->AddJob(expr, JobFor(never)).has_value());
    s->Start();
    std::this_thread::sleep_for(100ms);  // let the loop reach its long sleep
    if (StopsPromptly(*s)) {
      delete s;
    } else {
      ADD_FAILURE() << "Stop did not return";
    }
    EXPECT_EQ(never->Started(), 0);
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
  auto probe = std::make_shared<Probe>();
  probe->hold = true;
  ASSERT_TRUE(s.AddJob("* * * * * *", JobFor(probe)).has_value());
  rig.Start();
  clock.Advance();
  EXPECT_TRUE(probe->WaitFor([&] { return probe->started >= 1; }));
  clock.Advance();
  const bool overlapped = probe->WaitFor([&] { return probe->in_progress >= 2; });
  const bool stopped = StopsPromptly(s);
  probe->Release();
  EXPECT_TRUE(overlapped);
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(probe->WaitFor([&] { return probe->in_progress == 0; }));
}

TEST(Scheduler, JobAddedWhileRunningIsPlanned) {
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  rig.Start();
  auto probe = std::make_shared<Probe>();
  ASSERT_TRUE(s.AddJob("* * * * * *", JobFor(probe)).has_value());
  rig.Settle();  // the planner takes the entry on its loop
  clock.Advance();
  EXPECT_TRUE(probe->WaitFor([&] { return probe->started >= 1; }));
  ASSERT_TRUE(StopsPromptly(s));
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
  auto probe = std::make_shared<Probe>();
  Job faulty;
  faulty.run = [probe]() -> asio::awaitable<bool> {
    co_await probe->Run();
    throw AbnormalEnd("bad reply");
  };
  ASSERT_TRUE(s.AddJob("* * * * * *", std::move(faulty)).has_value());
  rig.Start();
  for (int run = 1; run <= 2; ++run) {
    clock.Advance();
    EXPECT_TRUE(probe->WaitFor([&] { return probe->started >= run; }));
  }
  ASSERT_TRUE(StopsPromptly(s));
  // The second run may still be writing its line.
  constexpr std::string_view kLine = "cron: panic running job: bad reply\n";
  Eventually([&] { return Count(capture.Text(), kLine) >= 2; });
  EXPECT_GE(Count(capture.Text(), kLine), 2u) << capture.Text();
}

}  // namespace
}  // namespace platform::cron

namespace platform::cron {
namespace {

// Runs of one job pile up only to the job's bound: a due run past it is
// skipped, the first skip of a streak and the run that starts again each
// write one warning line, and the hooks see every start, end and skip.
TEST(Scheduler, SkipsRunsPastTheInFlightBoundWithOneWarningEachWay) {
  struct Counts final : RunHooks {
    std::atomic<int> started{0}, ended{0}, skipped{0};
    void Started(std::chrono::system_clock::duration) override { ++started; }
    void Ended(RunResult, std::chrono::steady_clock::duration) override { ++ended; }
    void Skipped() override { ++skipped; }
  };
  LogCapture capture;
  SchedulerRig rig;
  Scheduler& s = rig.scheduler;
  ManualClock& clock = rig.clock;
  auto probe = std::make_shared<Probe>();
  probe->hold = true;
  auto hooks = std::make_shared<Counts>();
  Job job = JobFor(probe);
  job.name = [] { return std::string("Worker Links {Source:a}"); };
  job.max_in_flight = 2;
  job.hooks = hooks;
  ASSERT_TRUE(s.AddJob("* * * * * *", std::move(job)).has_value());
  rig.Start();
  for (int run = 1; run <= 2; ++run) {
    clock.Advance();
    ASSERT_TRUE(probe->WaitFor([&] { return probe->started >= run; }));
  }
  for (int skip = 1; skip <= 2; ++skip) {
    clock.Advance();
    EXPECT_TRUE(Eventually([&] { return hooks->skipped >= skip; }));
  }
  EXPECT_GE(hooks->skipped.load(), 2);
  EXPECT_EQ(probe->Started(), 2);
  probe->Release();
  // Both runs have ended once the hooks say so, and only then is there room.
  EXPECT_TRUE(Eventually([&] { return hooks->ended >= 2; }));
  clock.Advance();
  EXPECT_TRUE(probe->WaitFor([&] { return probe->started >= 3; }));
  ASSERT_TRUE(StopsPromptly(s));

  const std::string text = capture.Text();
  EXPECT_EQ(Count(text, "\"level\":\"warning\""), 2u) << text;
  EXPECT_EQ(Count(text, "Worker Links {Source:a}: run skipped, 2 runs still in flight"), 1u)
      << text;
  EXPECT_TRUE(std::regex_search(text, std::regex("Worker Links \\{Source:a\\}: runs resumed after [0-9]+ skipped")))
      << text;
  EXPECT_GE(hooks->started.load(), 3);
  EXPECT_TRUE(probe->WaitFor([&] { return probe->in_progress == 0; }));
}

}  // namespace
}  // namespace platform::cron

// Admission::may_start: while the gate is shut, due runs are passed over
// and not made up once it opens again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/cron/scheduler.h"
#include "internal/platform/engine/engine.h"
#include "tests/support/manual_clock.h"

namespace platform::cron {
namespace {

using namespace std::chrono_literals;

bool WaitFor(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

TEST(Gate, ShutGatePassesDueRunsOverWithoutMakingThemUp) {
  testsupport::ManualClock clock;
  engine::Engine engine(1);
  std::atomic<bool> open{false};
  std::atomic<int> asked{0};
  std::atomic<int> started{0};
  Scheduler s(engine, clock, Admission{.may_start = [&] {
                ++asked;
                return open.load();
              }});
  Job job;
  job.run = [&]() -> asio::awaitable<platform::cron::RunResult> {
    ++started;
    co_return platform::cron::RunResult::kSuccess;
  };
  ASSERT_TRUE(s.AddJob("* * * * * *", std::move(job)).has_value());
  s.Start();
  engine::RunOn(engine.Executor(0), [] {});

  for (int second = 1; second <= 3; ++second) {
    clock.Advance();
    ASSERT_TRUE(WaitFor([&] { return asked.load() >= second; }));
  }
  engine::RunOn(engine.Executor(0), [] {});
  EXPECT_EQ(started.load(), 0);

  open = true;
  // Three seconds were missed; the next due second brings one run only.
  clock.Advance();
  ASSERT_TRUE(WaitFor([&] { return started.load() >= 1; }));
  engine::RunOn(engine.Executor(0), [] {});
  EXPECT_EQ(started.load(), 1);
  clock.Advance();
  ASSERT_TRUE(WaitFor([&] { return started.load() >= 2; }));
  s.Stop();
}

}  // namespace
}  // namespace platform::cron

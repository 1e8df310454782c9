// Runs due together start in turn on each loop (Admission): a burst holds
// the memory of a few runs at a time, every due run still gets through, and
// runs held by a hung peer stop counting after the hold time.
#include <gtest/gtest.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "internal/platform/cron/scheduler.h"
#include "internal/platform/engine/engine.h"

namespace platform::cron {
namespace {

using namespace std::chrono_literals;

constexpr auto kPatience = 10s;

// Runs of a group of jobs: how many started, how many run at once, and
// whether runs end after `takes` or hang until the test ends.
struct Runs {
  std::mutex mu;
  std::condition_variable changed;
  int started = 0;
  int running = 0;
  int most_running = 0;
  std::chrono::milliseconds takes{0};
  std::atomic<bool> hang{false};
  std::atomic<bool> over{false};

  asio::awaitable<bool> Run() {
    {
      std::lock_guard lock(mu);
      ++started;
      most_running = std::max(most_running, ++running);
      changed.notify_all();
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto until = std::chrono::steady_clock::now() + (hang ? kPatience : takes);
    // A hung run ends when the test is over, at the latest after kPatience.
    while (std::chrono::steady_clock::now() < until && !(hang && over)) {
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(
          10ms, until - std::chrono::steady_clock::now()));
      co_await timer.async_wait(asio::use_awaitable);
    }
    {
      std::lock_guard lock(mu);
      --running;
      changed.notify_all();
    }
    co_return true;
  }
  bool WaitForStarted(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, kPatience, [&] { return started >= n; });
  }
  int MostRunning() {
    std::lock_guard lock(mu);
    return most_running;
  }
};

Job JobOf(const std::shared_ptr<Runs>& runs) {
  Job job;
  job.name = [] { return std::string("probe"); };
  job.run = [runs] { return runs->Run(); };
  return job;
}

TEST(Admission, BurstStartsInTurnAndEveryDueRunGetsThrough) {
  engine::Engine engine(1);
  Scheduler s(engine, SystemClock(), Admission{.max_started = 4, .hold = 10s});
  auto runs = std::make_shared<Runs>();
  runs->takes = 50ms;
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(s.AddJob("* * * * * *", JobOf(runs)));
  s.Start();
  // All twelve runs of the first due second get through, four at a time.
  EXPECT_TRUE(runs->WaitForStarted(12));
  s.Stop();
  EXPECT_EQ(runs->MostRunning(), 4);
}

TEST(Admission, HungRunsStopCountingAfterTheHold) {
  engine::Engine engine(1);
  Scheduler s(engine, SystemClock(), Admission{.max_started = 2, .hold = 200ms});
  auto hung = std::make_shared<Runs>();
  hung->hang = true;
  auto healthy = std::make_shared<Runs>();
  // The hung entries come first, so their runs take both turns every second.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(s.AddJob("* * * * * *", JobOf(hung)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.AddJob("* * * * * *", JobOf(healthy)));
  s.Start();
  EXPECT_TRUE(healthy->WaitForStarted(6));  // two due seconds' worth
  s.Stop();
  hung->over = true;
}

}  // namespace
}  // namespace platform::cron

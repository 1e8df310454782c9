#include <gtest/gtest.h>

#include <sched.h>

#include <cstddef>
#include <thread>
#include <utility>

#include "internal/platform/engine/engine.h"

namespace platform::engine {
namespace {

// Runs `fn` on a thread of its own pinned to the first `count` CPUs of the
// process's set; the test's own thread keeps its affinity.
template <class Fn>
void OnCpus(std::size_t count, Fn fn) {
  std::thread t([count, &fn] {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    std::size_t taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (CPU_ISSET(cpu, &all)) {
        CPU_SET(cpu, &some);
        ++taken;
      }
    }
    ASSERT_EQ(taken, count) << "the machine has fewer CPUs";
    ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
    fn();
  });
  t.join();
}

// The default number of loops follows the CPUs the process may run on, not
// the machine's: a service pinned to 2 of 15 cores runs 2 loops.
TEST(Engine, DefaultLoopsFollowTheCpuAffinity) {
  OnCpus(1, [] {
    EXPECT_EQ(UsableCores(), 1u);
    EXPECT_EQ(Engine().size(), 1u);
  });
  if (UsableCores() < 2) GTEST_SKIP() << "the test may run on one CPU only";
  OnCpus(2, [] {
    EXPECT_EQ(UsableCores(), 2u);
    EXPECT_EQ(Engine().size(), 2u);
  });
  EXPECT_EQ(Engine(3).size(), 3u);  // a count given is kept
}

// Heavy work leaves the loop for its engine's CPU thread and comes back to
// the loop: the loop's thread runs before and after, another thread the
// work. On a loop of no engine the work runs in place.
TEST(OffLoop, RunsOnTheEnginesCpuThreadAndComesBack) {
  Engine engine(1);
  engine.Start();
  EXPECT_EQ(EngineOf(engine.Executor(0)), &engine);
  const auto ids = [](std::thread::id* before, std::thread::id* after)
      -> asio::awaitable<std::thread::id> {
    *before = std::this_thread::get_id();
    const std::thread::id worked = co_await OffLoop([] { return std::this_thread::get_id(); });
    *after = std::this_thread::get_id();
    co_return worked;
  };
  std::thread::id before, after;
  const std::thread::id worked = Spawn(engine.Executor(0), ids(&before, &after)).get();
  EXPECT_EQ(before, after);
  EXPECT_NE(worked, before);
  EXPECT_NE(worked, std::this_thread::get_id());

  asio::io_context plain(1);
  EXPECT_EQ(EngineOf(plain.get_executor()), nullptr);
  std::future<std::thread::id> in_place = Spawn(plain.get_executor(), ids(&before, &after));
  plain.run();
  EXPECT_EQ(in_place.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace platform::engine

#include <gtest/gtest.h>

#include <sched.h>

#include <cstddef>
#include <thread>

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

}  // namespace
}  // namespace platform::engine

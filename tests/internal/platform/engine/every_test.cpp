#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "internal/platform/engine/engine.h"

namespace platform::engine {
namespace {

using namespace std::chrono_literals;

// A periodic task runs once a period, for good: not once, and not more
// often as time goes on (a task that started itself anew would double).
TEST(Every, RunsOncePerPeriodAndKeepsRunning) {
  Engine engine(1);
  engine.Start();
  std::atomic<int> calls{0};
  Every(engine.Executor(0), 20ms, [&calls] { ++calls; });
  std::this_thread::sleep_for(50ms);
  const int early = calls.load();
  std::this_thread::sleep_for(400ms);
  const int late = calls.load() - early;
  EXPECT_GE(early, 1);
  // About 20 periods in 400 ms; a loaded machine runs some late, never more.
  EXPECT_GE(late, 5);
  EXPECT_LE(late, 21);
}

}  // namespace
}  // namespace platform::engine

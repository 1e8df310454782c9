#include "internal/platform/systemd/watchdog.h"

#include <gtest/gtest.h>

#include <asio/post.hpp>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "internal/platform/engine/engine.h"
#include "tests/internal/platform/systemd/notify_socket.h"

namespace platform::systemd {
namespace {

using std::chrono::milliseconds;

// Checks every 100 ms; a loop counts as wedged after 200 ms.
constexpr auto kPeriod = std::chrono::microseconds(400'000);

class WatchdogTest : public NotifySocketTest {
 protected:
  // Datagrams of WATCHDOG=1 within `window`, stopping at `enough`.
  int CountPings(milliseconds window, int enough) {
    int pings = 0;
    const auto until = std::chrono::steady_clock::now() + window;
    while (pings < enough) {
      const auto left = std::chrono::duration_cast<milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= milliseconds::zero()) break;
      const std::optional<std::string> got = Receive(left);
      if (!got) break;
      EXPECT_EQ(*got, "WATCHDOG=1");
      ++pings;
    }
    return pings;
  }
};

TEST_F(WatchdogTest, HealthyLoopsKeepItFed) {
  engine::Engine engine(3);
  engine.Start();
  Watchdog watchdog(engine, kPeriod);
  // About four a period; three within five periods leaves room for a busy
  // machine.
  EXPECT_EQ(CountPings(milliseconds(2000), 3), 3);
}

TEST_F(WatchdogTest, AWedgedLoopStopsItUntilTheLoopAnswersAgain) {
  engine::Engine engine(2);
  engine.Start();
  Watchdog watchdog(engine, kPeriod);
  ASSERT_EQ(CountPings(milliseconds(2000), 1), 1);

  // Loop 1 runs a handler that does not return until released (10 s at most).
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(engine.Loop(1), [&entered, released] {
    entered.set_value();
    released.wait_for(std::chrono::seconds(10));
  });
  entered.get_future().wait();

  // The heartbeat it holds was posted at most a check (100 ms) after it
  // stuck; half a period (200 ms) later the checks fail. After that, with a
  // margin, no message may come for as long as the loop is stuck.
  std::this_thread::sleep_for(milliseconds(500));
  Drain();
  EXPECT_EQ(CountPings(milliseconds(1000), 1), 0);

  release.set_value();
  EXPECT_EQ(CountPings(milliseconds(3000), 1), 1);
}

TEST_F(WatchdogTest, WithoutNotifySocketItRunsAndSendsNothing) {
  unsetenv("NOTIFY_SOCKET");
  engine::Engine engine(1);
  engine.Start();
  {
    Watchdog watchdog(engine, kPeriod);
    std::this_thread::sleep_for(milliseconds(300));
  }  // and stops at once
  EXPECT_EQ(Receive(milliseconds(100)), std::nullopt);
}

}  // namespace
}  // namespace platform::systemd

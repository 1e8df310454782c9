// Where the service reads the time and where it waits for it, side by
// side in one seam: the scheduler, the run deadline, the metrics' times
// and the leader election all take a Clock from whoever builds them. A
// test that moves its own clock forward thereby ends the waits that the
// step reaches, and what it drives runs on that time without polling it
// and without real sleeps.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace platform::clock {

// One wait at a time on one event loop. Used, cancelled and destroyed on
// that loop only.
class Timer {
 public:
  virtual ~Timer() = default;
  // Waits for `d` of the clock's time (at once when `d` is not positive).
  // Returns true once that time has passed, false when Cancel ended the
  // wait first.
  virtual asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration d) = 0;
  // Ends the wait under way, if there is one.
  virtual void Cancel() = 0;
};

// Now is the wall clock, on which due times are read; Steady never steps
// back and measures how long something took. Both move together on a test
// clock. Thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
  // A timer on `executor`'s loop that waits on this clock's Steady time.
  virtual std::unique_ptr<Timer> NewTimer(const asio::any_io_executor& executor) const = 0;
};

// The host's clocks and Asio's steady timers. Made once, by main, and
// handed to everything that reads the time.
class HostClock final : public Clock {
 public:
  std::chrono::system_clock::time_point Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  std::unique_ptr<Timer> NewTimer(const asio::any_io_executor& executor) const override;
};

}  // namespace platform::clock

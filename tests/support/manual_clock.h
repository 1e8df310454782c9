// A scheduler that runs on the test's time instead of the wall clock:
// ManualClock moves only when the test moves it, and SchedulerRig puts a
// scheduler on a loop of its own that reads that clock. A test then says
// "one second passes" and waits for what that second brings, without
// sleeping through real seconds.
#pragma once

#include <chrono>
#include <mutex>

#include "internal/platform/cron/scheduler.h"
#include "internal/platform/engine/engine.h"

namespace testsupport {

// Moves one whole second at a time and always reads 1 ms before a whole
// second. The planner sleeps until the next due second, so it looks at
// this clock again every millisecond of real time, and each Advance makes
// exactly the next second fall due. Thread-safe.
class ManualClock final : public platform::cron::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void Advance(std::chrono::seconds by = std::chrono::seconds(1)) {
    std::lock_guard lock(mu_);
    now_ += by;
  }

 private:
  mutable std::mutex mu_;
  // 2024-05-01 10:00:00.999 UTC: far from the turn of an hour, day or year.
  std::chrono::system_clock::time_point now_ =
      std::chrono::system_clock::from_time_t(1'714'557'600) + std::chrono::milliseconds(999);
};

// A scheduler on an engine of one loop, reading `clock`. Destroyed in the
// right order: the scheduler, then its loop, then the clock.
struct SchedulerRig {
  ManualClock clock;
  platform::engine::Engine engine{1};
  platform::cron::Scheduler scheduler{engine, clock};

  // Starts the scheduler and returns once its planner has planned every
  // entry from the clock's present time, so that the next Advance counts.
  void Start() {
    scheduler.Start();
    Settle();
  }
  // Returns once the loop has done what was handed to it so far (the
  // planner's start, a job added while running).
  void Settle() { platform::engine::RunOn(engine.Executor(0), [] {}); }
};

}  // namespace testsupport

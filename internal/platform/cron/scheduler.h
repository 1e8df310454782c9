// The cron scheduler: entries of (schedule, job), one loop thread that sleeps
// until the next due time, and a new detached thread for every due run. Works
// in the host's local time zone (TZ as set up when it is created).
//
// Start and Stop may be called from different threads. AddJob is meant for
// before Start; a job added later is still planned from the time it is added.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/platform/error/result.h"

namespace platform::cron {

class Scheduler {
 public:
  Scheduler();  // empty, not running
  // Stops the loop if it is running; runs in progress go on, each owning
  // its copy of the job.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Parses `expr`; on success appends an entry for `job`, on failure returns
  // the parser's reason and adds nothing. Call before Start.
  //
  // Every run calls `job` on a thread of its own through the run guard
  // (guard.h): an exception escaping it writes the scheduler fault line and
  // the job stays scheduled. Runs of the same job may overlap.
  [[nodiscard]] Status AddJob(std::string_view expr, std::function<void()> job);
  // Does nothing when running; otherwise starts the loop on its own thread.
  // The loop plans every entry from the current time: nothing runs at once.
  void Start();
  // Does nothing when not running; otherwise hands a stop request to the
  // loop and returns once the loop has taken it. Runs in progress go on.
  void Stop();
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The time the loop sleeps until at `now` when the earliest entry is next due
// at `next` (nullopt: no entry has a next time): that due time, but never
// later than 100,000 hours after `now`. The cap keeps a due time centuries
// ahead ("@every 2562047h") from overflowing the clock; the loop then simply
// wakes early and plans again. Pure.
std::chrono::system_clock::time_point WakeTime(std::optional<std::time_t> next,
                                               std::chrono::system_clock::time_point now);

}  // namespace platform::cron

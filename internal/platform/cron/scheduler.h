// The cron scheduler: entries of (schedule, job), one loop thread that sleeps
// until the next due time, and a new detached thread for every due run. Works
// in the host's local time zone, read when the scheduler is created.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "internal/platform/error/result.h"

namespace platform::cron {

class Scheduler {
 public:
  Scheduler();  // empty, not running
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Parses `expr`; on success appends an entry for `job`, on failure returns
  // the parser's reason and adds nothing. Call before Start.
  [[nodiscard]] Status AddJob(std::string_view expr, std::function<void()> job);
  // Does nothing when running; otherwise starts the loop on its own thread.
  void Start();
  // Does nothing when not running; otherwise hands a stop request to the
  // loop and returns once the loop has taken it. Runs in progress go on.
  void Stop();
  bool Running() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::cron

// The run state of one scheduled entry, as the status page shows it: its
// last run (start, length, result, error), its last success, how many runs
// in a row did not succeed, and the runs in flight with the start of the
// oldest. The job's hooks feed it at each run's start and end; the page
// reads it while runs go on.
//
// Thread-safe. A run's start and end each take the slot's own lock once,
// for a few stores (the slot is the entry's alone, so the lock is never
// waited for but by a page that copies the slot); the error text is shared,
// not copied. InFlight and OldestInFlight read atomics and take no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/cron/run_result.h"

namespace status {

using WallTime = std::chrono::system_clock::time_point;

struct LastRun {
  WallTime start;
  double seconds = 0;  // 0 for a skipped run
  platform::cron::RunResult result = platform::cron::RunResult::kSuccess;
  // What the run ended with, already scrubbed; null for a success.
  std::shared_ptr<const std::string> error;
};

struct RunSnapshot {
  std::optional<LastRun> last_run;
  std::optional<WallTime> last_success;  // when the last successful run ended
  // Runs since the last success that did not succeed (failed, faulted or
  // were skipped).
  std::uint64_t consecutive_failures = 0;
  std::size_t in_flight = 0;
  std::optional<WallTime> oldest_in_flight;  // the start of the oldest run in flight
  // The due time after the last run's, as the scheduler told it at that
  // run's start; none before the first run.
  std::optional<std::time_t> next_due;
};

// The texts a run ends with when nothing more is known.
inline constexpr std::string_view kSkippedText = "run skipped: too many runs of the entry in flight";

class RunSlot {
 public:
  // A run started at `now`, `lag` after its due time; `interval` is the time
  // from that due time to the entry's next one (none: no next one).
  void Started(WallTime now, std::chrono::system_clock::duration lag,
               std::optional<std::chrono::seconds> interval);
  // The run about to end has failed with `error` (already scrubbed): the
  // next Ended with a failure or a fault shows it.
  void Failed(std::string error);
  // A run started `took` before `now` has ended with `result`.
  void Ended(WallTime now, platform::cron::RunResult result,
             std::chrono::steady_clock::duration took);
  // A due run was not started at `now`: too many in flight.
  void Skipped(WallTime now);

  RunSnapshot Read() const;
  // Without the lock, for a stall check that looks at many slots.
  std::size_t InFlight() const { return in_flight_.load(std::memory_order_relaxed); }
  std::optional<WallTime> OldestInFlight() const;

 private:
  void Finish(LastRun run, WallTime ended);  // under mu_

  mutable std::mutex mu_;  // guards the members below but the atomics
  std::optional<LastRun> last_run_;
  std::optional<WallTime> last_success_;
  std::uint64_t consecutive_failures_ = 0;
  std::optional<std::time_t> next_due_;
  std::shared_ptr<const std::string> pending_error_;
  // The starts of the runs in flight (but the oldest, which is in oldest_),
  // unordered; empty unless runs of the entry overlap.
  std::vector<WallTime::rep> others_;
  std::atomic<std::size_t> in_flight_{0};
  // The start of the oldest run in flight, in WallTime ticks; 0 for none.
  std::atomic<WallTime::rep> oldest_{0};
};

}  // namespace status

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
// About 100 bytes a slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <climits>
#include <cstdint>
#include <ctime>
#include <memory>
#include <thread>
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
  // The slot's lock: a byte, since there is a slot per entry and it is
  // held for a few loads and stores at a time.
  class Lock {
   public:
    void lock() {
      while (held_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

   private:
    std::atomic<bool> held_{false};
  };
  static constexpr std::int64_t kNoDue = INT64_MIN;

  void Finish(WallTime start, double seconds, platform::cron::RunResult result,
              std::shared_ptr<const std::string> error, WallTime ended);  // under lock_

  // The members below but the atomics are guarded by lock_; kept small,
  // since 100,000 entries have 100,000 slots.
  mutable Lock lock_;
  bool has_last_ = false;
  platform::cron::RunResult last_result_ = platform::cron::RunResult::kSuccess;
  std::uint32_t consecutive_failures_ = 0;
  double last_seconds_ = 0;
  WallTime::rep last_start_ = 0;
  WallTime::rep last_success_ = 0;  // 0: none yet
  std::int64_t next_due_ = kNoDue;
  std::shared_ptr<const std::string> last_error_;
  std::shared_ptr<const std::string> pending_error_;
  // The starts of the runs in flight but the oldest (which is oldest_),
  // unordered; made only once runs of the entry overlap.
  std::unique_ptr<std::vector<WallTime::rep>> others_;
  std::atomic<std::uint32_t> in_flight_{0};
  // The start of the oldest run in flight, in WallTime ticks; 0 for none.
  std::atomic<WallTime::rep> oldest_{0};
};

}  // namespace status

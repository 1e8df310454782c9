// The cron scheduler: entries of (schedule, job), each entry given to one of
// the engine's event loops, where a planner waits on its clock until the
// next due time and starts every due run as a coroutine on that loop. Runs never
// get threads of their own: the number of threads is the engine's, whatever
// the number of entries or runs. Works in the host's local time zone (TZ as
// set up when the scheduler is created).
//
// Start and Stop may be called from different threads, but never from a
// loop thread. Entries may be added and removed before Start and while
// running (a reload of the configuration does); an entry added while
// running is planned from the time it is added, and the other entries keep
// their plans. All time, and every wait, comes from the Clock the scheduler
// is given.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/platform/clock/clock.h"
#include "internal/platform/cron/run_result.h"
#include "internal/platform/cron/schedule.h"
#include "internal/platform/error/result.h"

namespace platform::engine {
class Engine;
}

namespace platform::cron {

// Told about each run of a job at the run boundary (for the service's own
// metrics). Called on the job's loop; must not block.
class RunHooks {
 public:
  virtual ~RunHooks() = default;
  // A run starts at `at` (the clock's Steady time), `lag` after the time it
  // was due; `interval` is the time from that due time to the entry's next
  // one (nullopt: it has none).
  virtual void Started(std::chrono::steady_clock::time_point at,
                       std::chrono::system_clock::duration lag,
                       std::optional<std::chrono::seconds> interval) = 0;
  // The run that started at `at` ended (kSuccess, kFailure, kFault or
  // kStopped) after `took`. Runs of a job may end in any order.
  virtual void Ended(std::chrono::steady_clock::time_point at, RunResult result,
                     std::chrono::steady_clock::duration took) = 0;
  // A due run was skipped: too many runs of the job in flight.
  virtual void Skipped() = 0;
};

// Runs of one job in flight at most; a due run past it is skipped. A job
// whose runs pile up has a hung peer: more runs would only hold more
// descriptors and memory without delivering anything.
inline constexpr std::size_t kMaxRunsInFlight = 64;

struct Job {
  // One run: how it ended, kSuccess, kFailure (the run has reported its
  // failure itself) or kStopped. An exception escaping it is a fault: the
  // guard writes the scheduler fault line (guard.h) and the job stays
  // scheduled.
  std::function<asio::awaitable<RunResult>()> run;
  // How the warning lines about skipped runs name the job; asked for only
  // when such a line is written, so a job need not keep its name made.
  std::function<std::string()> name;
  std::shared_ptr<RunHooks> hooks;  // may be null
  std::size_t max_in_flight = kMaxRunsInFlight;
};

// How many due runs each loop starts at once. Runs due together (every
// entry on "* * * * * *", say) are started in turn, at most `max_started`
// at a time on each loop, so that a burst of thousands of runs holds the
// memory of a few hundred and each run gets through sooner. A run counts
// until it ends or until it has run for `hold`: a run waiting on a slow or
// hung peer never holds the others back for longer than that.
//
// `may_start`, when set, is asked before each run starts (on the loop; it
// must be quick and must not block). While it says no, due runs are passed
// over, as missed times are, and runs waiting for their turn are dropped;
// runs already started go on. The service's leader election gates runs so.
struct Admission {
  std::size_t max_started = 256;
  std::chrono::steady_clock::duration hold = std::chrono::milliseconds(500);
  std::function<bool()> may_start = nullptr;
};

// Names one entry of a Scheduler, for Remove. Never reused by it.
using EntryId = std::uint64_t;

class Scheduler {
 public:
  // Empty, not running; its runs go to the loops of `engine`, whose threads
  // start with Start. `engine` and `clock` must outlive the scheduler and
  // every run it starts.
  Scheduler(engine::Engine& engine, const clock::Clock& clock, Admission admission = {});
  // Stops the planners if running; runs in progress go on, each owning its
  // share of the job.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Parses `expr`; on success appends an entry for `job`, on failure returns
  // the parser's reason and adds nothing.
  //
  // Runs of the same job may overlap, up to job.max_in_flight. Past it a due
  // run is skipped: the first skip of a streak writes one warning line
  // "<name>: run skipped, <n> runs still in flight", and the next run that
  // starts writes "<name>: runs resumed after <k> skipped".
  [[nodiscard]] Status AddJob(std::string_view expr, Job job);
  // The same for an expression already parsed (see verdict.h). Returns the
  // entry's id. Thread-safe.
  EntryId Add(const Schedule& schedule, Job job);
  // Removes the entries `ids` (ids not or no longer held are passed over):
  // once it returns, none of them starts a run. Their runs already
  // started, and those that fell due before and wait for their turn, go on
  // and keep their job to their end. Never from a loop thread (while
  // running it waits for each loop to take the removal). Thread-safe.
  void Remove(std::span<const EntryId> ids);
  // Does nothing when running; otherwise starts the engine's loops if need
  // be and plans every entry from the current time: nothing runs at once.
  void Start();
  // Does nothing when not running; otherwise stops every planner and
  // returns once each has taken the request. Runs in progress go on.
  void Stop();
  bool Running() const;
  // The clock the scheduler reads.
  const clock::Clock& clock() const;
  // The engine whose loops run the jobs.
  engine::Engine& engine() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The time the planner waits until at `now` when the earliest entry is
// next due at `next` (nullopt: no entry has a next time): that due time, but
// never later than 100,000 hours after `now`. The cap keeps a due time
// centuries ahead ("@every 2562047h") from overflowing the clock; the
// planner then simply wakes early and plans again. Pure.
std::chrono::system_clock::time_point WakeTime(std::optional<std::time_t> next,
                                               std::chrono::system_clock::time_point now);

}  // namespace platform::cron

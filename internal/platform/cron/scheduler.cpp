#include "internal/platform/cron/scheduler.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "internal/platform/cron/guard.h"
#include "internal/platform/cron/next.h"
#include "internal/platform/cron/parse.h"
#include "internal/platform/engine/engine.h"
#include "internal/platform/log/log.h"

namespace platform::cron {
namespace {

using SysClock = std::chrono::system_clock;

// Sleep when no entry has a next time; the planner then simply plans again.
constexpr auto kIdleSleep = std::chrono::hours(100'000);
// The planner waits on the steady clock; waking at least this often bounds
// how far a step of the wall clock can move a due run.
constexpr auto kLongestSleep = std::chrono::hours(1);

// A due time is a whole second; it has come once the clock reads that
// second or later.
std::time_t ToSeconds(SysClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The runs of one entry in flight and skipped. Touched only on the entry's
// loop, by its planner and its runs, so it needs no lock; shared with the
// runs, which may outlive the scheduler.
struct RunCount {
  std::size_t in_flight = 0;
  std::size_t skipped = 0;
};

struct Entry {
  Schedule schedule;
  std::shared_ptr<const Job> job;
  std::shared_ptr<RunCount> runs = std::make_shared<RunCount>();
  std::optional<std::time_t> next;
  std::size_t loop = 0;
};

std::string JobName(const Job& job) { return job.name ? job.name() : std::string("job"); }

// Later entries sort first in the heap, so its front is the earliest.
bool DueLater(const Entry* a, const Entry* b) { return *a->next > *b->next; }

// A due run waiting for its turn to start (see Admission).
struct DueRun {
  std::shared_ptr<const Job> job;
  std::shared_ptr<RunCount> runs;
  std::time_t due = 0;
  std::optional<std::time_t> next;  // the entry's next due time after `due`
};

// The runs one loop has started and that still count against its
// admission: in start order, numbered from `first`.
class Admitted {
 public:
  using Steady = std::chrono::steady_clock;
  std::size_t counting() const { return counting_; }
  std::uint64_t Add(Steady::time_point at) {
    starts_.push_back({at, false});
    ++counting_;
    return first_ + starts_.size() - 1;
  }
  // The run numbered `n` no longer counts (it ended).
  void Release(std::uint64_t n) {
    if (n < first_ || n - first_ >= starts_.size()) return;
    Start& s = starts_[n - first_];
    if (!s.released) {
      s.released = true;
      --counting_;
    }
    Trim();
  }
  // Runs started at `by` or earlier no longer count. (At, not only before:
  // a sweep woken exactly at a start plus the hold must release that run,
  // or it would wait again for no time at all, and again.)
  void ReleaseStartedBy(Steady::time_point by) {
    for (Start& s : starts_) {
      if (s.at > by) break;
      if (!s.released) {
        s.released = true;
        --counting_;
      }
    }
    Trim();
  }
  // When the oldest run that still counts started, if one does.
  std::optional<Steady::time_point> OldestCounting() const {
    for (const Start& s : starts_) {  // the front counts, after Trim
      if (!s.released) return s.at;
    }
    return std::nullopt;
  }

 private:
  struct Start {
    Steady::time_point at;
    bool released;
  };
  void Trim() {
    while (!starts_.empty() && starts_.front().released) {
      starts_.pop_front();
      ++first_;
    }
  }
  std::deque<Start> starts_;
  std::uint64_t first_ = 0;
  std::size_t counting_ = 0;
};

class Planner;

asio::awaitable<void> RunOne(std::shared_ptr<Planner> planner, std::uint64_t ticket, DueRun run,
                             const clock::Clock* clock);

// The planner of one loop: the entries given to that loop, in a heap by
// next due time, and the due runs waiting for their turn (Admission).
// Lives on its loop; Stop, Add and Remove reach it on that loop, and
// its runs, which end on the same loop, tell it when they end.
class Planner : public std::enable_shared_from_this<Planner> {
 public:
  Planner(asio::any_io_executor executor, const clock::Clock& clock, Admission admission)
      : executor_(std::move(executor)),
        clock_(clock),
        admission_(admission),
        timer_(clock.NewTimer(executor_)),
        sweep_(clock.NewTimer(executor_)) {}

  const asio::any_io_executor& executor() const { return executor_; }
  // Before Run only.
  void Give(Entry* e) { entries_.push_back(e); }

  asio::awaitable<void> Run() {
    auto self = shared_from_this();
    const SysClock::time_point start = clock_.Now();
    for (Entry* e : entries_) Plan(e, start);
    while (!stop_) {
      const SysClock::time_point now = clock_.Now();
      const SysClock::time_point until =
          std::min(WakeTime(heap_.empty() ? std::nullopt : heap_.front()->next, now),
                   now + kLongestSleep);
      // Cancelled by Add or Stop, or woken early: look again.
      co_await timer_->Sleep(until - now);
      if (stop_) break;
      // Missed times are not made up: each due entry runs once and is
      // planned again from the wake-up time.
      const SysClock::time_point woke = clock_.Now();
      const std::time_t woke_second = ToSeconds(woke);
      while (!heap_.empty() && *heap_.front()->next <= woke_second) {
        std::ranges::pop_heap(heap_, DueLater);
        Entry* e = heap_.back();
        heap_.pop_back();
        const std::time_t due = *e->next;
        Plan(e, woke);
        if (MayStart()) StartRun(*e, due);
      }
    }
  }

  // On the loop: an entry added while running.
  void Add(Entry* e) {
    entries_.push_back(e);
    Plan(e, clock_.Now());
    timer_->Cancel();  // the planner looks at its heap again
  }

  // On the loop: entries removed while running. Their due runs waiting for
  // their turn hold the job and still start.
  void Remove(const std::unordered_set<const Entry*>& gone) {
    const auto removed = [&gone](const Entry* e) { return gone.contains(e); };
    std::erase_if(entries_, removed);
    if (std::erase_if(heap_, removed) == 0) return;
    std::ranges::make_heap(heap_, DueLater);
    timer_->Cancel();  // the earliest entry may have gone
  }

  // On the loop. Runs waiting for their turn still start as others end.
  void Stop() {
    stop_ = true;
    timer_->Cancel();
  }

  // On the loop: the run with `ticket` has ended.
  void Ended(std::uint64_t ticket) {
    admitted_.Release(ticket);
    StartWaiting();
  }

 private:
  void Plan(Entry* e, SysClock::time_point from) {
    e->next = Next(e->schedule, from);
    if (!e->next) return;  // never runs
    heap_.push_back(e);
    std::ranges::push_heap(heap_, DueLater);
  }

  void StartRun(Entry& e, std::time_t due) {
    RunCount& runs = *e.runs;
    const Job& job = *e.job;
    if (runs.in_flight >= job.max_in_flight) {
      if (runs.skipped++ == 0) {
        log::Warning(JobName(job) + ": run skipped, " + std::to_string(runs.in_flight) +
                     " runs still in flight");
      }
      if (job.hooks) job.hooks->Skipped();
      return;
    }
    if (runs.skipped > 0) {
      log::Warning(JobName(job) + ": runs resumed after " + std::to_string(runs.skipped) +
                   " skipped");
      runs.skipped = 0;
    }
    ++runs.in_flight;  // a run waiting for its turn is in flight too
    waiting_.push_back(DueRun{e.job, e.runs, due, e.next});
    StartWaiting();
  }

  bool MayStart() const { return !admission_.may_start || admission_.may_start(); }

  void StartWaiting() {
    if (!waiting_.empty() && !MayStart()) {
      for (const DueRun& run : waiting_) --run.runs->in_flight;
      waiting_.clear();
    }
    const std::size_t most = std::max<std::size_t>(admission_.max_started, 1);
    while (!waiting_.empty() && admitted_.counting() < most) {
      DueRun run = std::move(waiting_.front());
      waiting_.pop_front();
      const std::uint64_t ticket = admitted_.Add(clock_.Steady());
      asio::co_spawn(executor_, RunOne(shared_from_this(), ticket, std::move(run), &clock_),
                     asio::detached);
    }
    if (!waiting_.empty() && !sweeping_) ArmSweep();
  }

  // While runs wait for their turn, a run stops counting once it has run
  // for the hold time.
  void ArmSweep() {
    const std::optional<std::chrono::steady_clock::time_point> oldest = admitted_.OldestCounting();
    if (!oldest) return;
    sweeping_ = true;
    asio::co_spawn(executor_, Sweep(shared_from_this(), *oldest + admission_.hold),
                   asio::detached);
  }

  static asio::awaitable<void> Sweep(std::shared_ptr<Planner> self,
                                     std::chrono::steady_clock::time_point at) {
    const bool came = co_await self->sweep_->Sleep(at - self->clock_.Steady());
    self->sweeping_ = false;
    if (!came) co_return;
    self->admitted_.ReleaseStartedBy(self->clock_.Steady() - self->admission_.hold);
    self->StartWaiting();
  }

  asio::any_io_executor executor_;
  const clock::Clock& clock_;
  const Admission admission_;
  const std::unique_ptr<clock::Timer> timer_;  // the planner's wait for the next due time
  const std::unique_ptr<clock::Timer> sweep_;  // the wait for a run to stop counting
  bool sweeping_ = false;
  std::vector<Entry*> entries_;
  std::vector<Entry*> heap_;  // entries with a next time
  std::deque<DueRun> waiting_;  // due runs waiting for their turn, in due order
  Admitted admitted_;
  bool stop_ = false;
};

asio::awaitable<void> RunOne(std::shared_ptr<Planner> planner, std::uint64_t ticket, DueRun run,
                             const clock::Clock* clock) {
  const std::shared_ptr<const Job> job = std::move(run.job);
  const std::shared_ptr<RunCount> runs = std::move(run.runs);
  const auto started = clock->Steady();
  if (job->hooks) {
    std::optional<std::chrono::seconds> interval;
    if (run.next) interval = std::chrono::seconds(*run.next - run.due);
    job->hooks->Started(started, clock->Now() - SysClock::from_time_t(run.due), interval);
  }
  RunResult result = RunResult::kFault;
  std::exception_ptr fault;
  try {
    result = co_await job->run();
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) ReportFault(fault);
  --runs->in_flight;
  if (job->hooks) job->hooks->Ended(started, result, clock->Steady() - started);
  planner->Ended(ticket);
}

}  // namespace

struct Scheduler::State {
  State(engine::Engine& e, const clock::Clock& c, Admission a) : engine(e), clock(c), admission(a) {}
  engine::Engine& engine;
  const clock::Clock& clock;
  const Admission admission;

  std::mutex control_mu;  // serialises Start and Stop
  std::atomic<bool> running{false};

  std::mutex mu;  // guards the members below
  // Owned here, pointed at by the planners: an entry keeps its address
  // until removed. Its schedule state is touched only by its loop's
  // planner while running.
  std::map<EntryId, std::unique_ptr<Entry>> entries;
  EntryId next_id = 0;
  std::vector<std::shared_ptr<Planner>> planners;  // while running
};


SysClock::time_point WakeTime(std::optional<std::time_t> next, SysClock::time_point now) {
  const SysClock::time_point latest = now + kIdleSleep;
  // Compared in seconds: converting a far-off time to the clock's
  // nanoseconds would overflow.
  if (!next || *next >= ToSeconds(latest)) return latest;
  return SysClock::from_time_t(*next);
}

Scheduler::Scheduler(engine::Engine& engine, const clock::Clock& clock, Admission admission)
    : state_(std::make_shared<State>(engine, clock, admission)) {
  // The zone is the one in force now; localtime_r does not look at TZ again.
  tzset();
}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::AddJob(std::string_view expr, Job job) {
  Add(TRY(Parse(expr)), std::move(job));
  return {};
}

EntryId Scheduler::Add(const Schedule& schedule, Job job) {
  std::lock_guard lock(state_->mu);
  const EntryId id = state_->next_id++;
  Entry& e = *state_->entries.emplace(id, std::make_unique<Entry>()).first->second;
  e.schedule = schedule;
  e.job = std::make_shared<const Job>(std::move(job));
  // Entries are spread over the loops in turn.
  e.loop = id % state_->engine.size();
  if (!state_->planners.empty()) {
    std::shared_ptr<Planner> planner = state_->planners[e.loop];
    asio::post(planner->executor(), [planner, entry = &e] { planner->Add(entry); });
  }
  return id;
}

void Scheduler::Remove(std::span<const EntryId> ids) {
  std::vector<std::unique_ptr<Entry>> gone;
  std::vector<std::shared_ptr<Planner>> planners;
  {
    std::lock_guard lock(state_->mu);
    for (const EntryId id : ids) {
      auto node = state_->entries.extract(id);
      if (!node.empty()) gone.push_back(std::move(node.mapped()));
    }
    planners = state_->planners;
  }
  // The planners drop their pointers before the entries go. A planner
  // stopped meanwhile no longer looks at its entries.
  for (std::size_t loop = 0; loop < planners.size(); ++loop) {
    std::unordered_set<const Entry*> of_loop;
    for (const auto& e : gone) {
      if (e->loop == loop) of_loop.insert(e.get());
    }
    if (of_loop.empty()) continue;
    const std::shared_ptr<Planner>& planner = planners[loop];
    engine::RunOn(planner->executor(), [&planner, &of_loop] { planner->Remove(of_loop); });
  }
}

void Scheduler::Start() {
  std::lock_guard control(state_->control_mu);
  if (state_->running.load()) return;
  state_->engine.Start();
  std::lock_guard lock(state_->mu);
  for (std::size_t i = 0; i < state_->engine.size(); ++i) {
    state_->planners.push_back(
        std::make_shared<Planner>(state_->engine.Executor(i), state_->clock, state_->admission));
  }
  for (const auto& [id, e] : state_->entries) state_->planners[e->loop]->Give(e.get());
  for (const auto& planner : state_->planners) {
    asio::co_spawn(planner->executor(), planner->Run(), asio::detached);
  }
  state_->running.store(true);
}

void Scheduler::Stop() {
  std::lock_guard control(state_->control_mu);
  if (!state_->running.load()) return;
  std::vector<std::shared_ptr<Planner>> planners;
  {
    std::lock_guard lock(state_->mu);
    planners.swap(state_->planners);
  }
  for (const auto& planner : planners) {
    engine::RunOn(planner->executor(), [&planner] { planner->Stop(); });
  }
  state_->running.store(false);
}

bool Scheduler::Running() const { return state_->running.load(); }

const clock::Clock& Scheduler::clock() const { return state_->clock; }

engine::Engine& Scheduler::engine() const { return state_->engine; }

}  // namespace platform::cron

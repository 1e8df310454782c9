#include "internal/platform/cron/scheduler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/cron/guard.h"
#include "internal/platform/cron/next.h"
#include "internal/platform/cron/parse.h"
#include "internal/platform/log/log.h"

namespace platform::cron {
namespace {

using Clock = std::chrono::system_clock;
using Job = std::shared_ptr<const std::function<void()>>;

// Sleep when no entry has a next time; the loop then simply plans again.
constexpr auto kIdleSleep = std::chrono::hours(100'000);

struct Entry {
  Schedule schedule;
  Job job;  // shared with the runs in progress
  std::optional<std::time_t> next;
};

// A due time is a whole second; it has come once the clock reads that
// second or later.
std::time_t ToSeconds(Clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// Entries without a next time sort last.
bool RunsEarlier(const Entry& a, const Entry& b) {
  if (!a.next) return false;
  if (!b.next) return true;
  return *a.next < *b.next;
}

// Starts one run on a detached thread that owns its share of the job.
void StartRun(const Job& job) {
  try {
    std::thread([job] { RunGuarded(*job); }).detach();
  } catch (const std::system_error& e) {
    // Out of threads: this run is lost like a run that faulted; the job
    // stays scheduled.
    log::Plain(FaultMessage(std::string("cannot start run: ") + e.what()));
  }
}

}  // namespace

struct Scheduler::State {
  std::mutex control_mu;  // serialises Start and Stop
  std::thread loop;       // guarded by control_mu
  std::atomic<bool> running{false};

  std::mutex mu;  // guards the members below
  std::condition_variable wake;
  std::vector<Entry> entries;
  bool stop_requested = false;
  bool entries_added = false;  // while running: plan again

  void Loop();
};

void Scheduler::State::Loop() {
  std::unique_lock lock(mu);
  const Clock::time_point start = Clock::now();
  for (Entry& e : entries) e.next = Next(e.schedule, start);

  while (true) {
    std::ranges::sort(entries, RunsEarlier);
    const Clock::time_point until = WakeTime(
        entries.empty() ? std::nullopt : entries.front().next, Clock::now());
    // Waiting on the system clock: a due time is a wall-clock time, so a
    // step of the clock must move the wake-up with it.
    wake.wait_until(lock, until, [&] { return stop_requested || entries_added; });
    if (stop_requested) {
      stop_requested = false;
      return;
    }
    entries_added = false;

    // Missed times are not made up: each due entry runs once and is
    // planned again from the wake-up time.
    const Clock::time_point woke = Clock::now();
    const std::time_t woke_second = ToSeconds(woke);
    for (Entry& e : entries) {
      if (!e.next || *e.next > woke_second) break;
      StartRun(e.job);
      e.next = Next(e.schedule, woke);
    }
  }
}

Clock::time_point WakeTime(std::optional<std::time_t> next, Clock::time_point now) {
  const Clock::time_point latest = now + kIdleSleep;
  // Compared in seconds: converting a far-off time to the clock's
  // nanoseconds would overflow.
  if (!next || *next >= ToSeconds(latest)) return latest;
  return Clock::from_time_t(*next);
}

Scheduler::Scheduler() : state_(std::make_shared<State>()) {
  // The zone is the one in force now; localtime_r does not look at TZ again.
  tzset();
}

Scheduler::~Scheduler() { Stop(); }

Status Scheduler::AddJob(std::string_view expr, std::function<void()> job) {
  const Schedule schedule = TRY(Parse(expr));
  Entry entry{schedule, std::make_shared<const std::function<void()>>(std::move(job)),
              std::nullopt};
  std::lock_guard lock(state_->mu);
  if (state_->running.load()) {
    entry.next = Next(schedule, Clock::now());
    state_->entries_added = true;
    state_->wake.notify_one();
  }
  state_->entries.push_back(std::move(entry));
  return {};
}

void Scheduler::Start() {
  std::lock_guard control(state_->control_mu);
  if (state_->running.load()) return;
  // Marked before the loop exists, so that a job added meanwhile is planned
  // either by AddJob or by the loop's first pass.
  state_->running.store(true);
  try {
    state_->loop = std::thread([state = state_] { state->Loop(); });
  } catch (const std::system_error& e) {
    log::Fatal(std::string("cron: cannot start the scheduler: ") + e.what());
  }
}

void Scheduler::Stop() {
  std::lock_guard control(state_->control_mu);
  if (!state_->running.load()) return;
  {
    std::lock_guard lock(state_->mu);
    state_->stop_requested = true;
  }
  state_->wake.notify_one();
  state_->loop.join();
  state_->running.store(false);
}

bool Scheduler::Running() const { return state_->running.load(); }

}  // namespace platform::cron

#include "cmd/svc/jobs.h"

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cmd/svc/status_entry.h"
#include "internal/appconfig/render.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/quote.h"

namespace svc {
namespace {

// What the status page shows of a run that ended abnormally: the fault
// line's own words.
constexpr std::string_view kFaultPrefix = "cron: panic running job: ";

// An entry's place in its list, as its series, its stall lines and its
// fault line show it: set by the reloads, read by its runs.
using Position = std::shared_ptr<std::atomic<std::size_t>>;

// How the scheduler fault line names an entry: its kind, its place in its
// list and its link id or source, e.g. `Links entry 3 linkid "trunk-a": `.
std::string FaultContext(std::string_view kind, std::size_t position, const appconfig::Link& link) {
  return std::string(kind) + " entry " + std::to_string(position) + " linkid " +
         platform::text::Quote(link.Linkid) + ": ";
}
std::string FaultContext(std::string_view kind, std::size_t position, const appconfig::CallStat& stat) {
  return std::string(kind) + " entry " + std::to_string(position) + " source " +
         platform::text::Quote(stat.Source) + ": ";
}

template <class Entry, class Worker>
platform::cron::Job MakeJob(std::string_view kind, std::shared_ptr<const Entry> entry, bool debug,
                            Worker worker, Position position = nullptr,
                            const platform::stall::Watch* watch = nullptr,
                            std::shared_ptr<status::RunSlot> runs = nullptr) {
  struct Body final : platform::stall::Owner {
    Body(std::string_view k, std::shared_ptr<const Entry> e, bool d, Worker w, Position p,
         const platform::stall::Watch* s, std::shared_ptr<status::RunSlot> r)
        : kind(k), entry(std::move(e)), debug(d), worker(std::move(w)), position(std::move(p)),
          watch(s), runs(std::move(r)) {}
    std::string_view kind;
    std::shared_ptr<const Entry> entry;
    bool debug;
    Worker worker;
    Position position;  // null: the job is not in a list
    const platform::stall::Watch* watch;  // null: steps not watched
    std::shared_ptr<status::RunSlot> runs;  // the status page's, when shown
    // Made when a line needs it: most jobs never fail, and thousands of
    // idle entries should not each keep their rendering.
    std::string Name() const {
      return "Worker " + std::string(kind) + " " + appconfig::Render(entry->record);
    }
    // The last guard: whatever the masks missed, in the entry or in an
    // error text that echoes a URL, is scrubbed from the line.
    std::string Scrubbed(std::string line) const { return entry->scrubber().Scrub(line); }
    // The stall lines name the entry short: its place, its identifier and
    // the step's site, not its whole rendering.
    std::string Name(std::string_view site) const override {
      std::string name = "Worker " + std::string(kind) + " entry " +
                         std::to_string(position ? position->load(std::memory_order_relaxed) : 0);
      if constexpr (std::is_same_v<Entry, plan::Link>) {
        name += " (linkid " + platform::text::Quote(entry->record.Linkid);
      } else {
        name += " (source " + platform::text::Quote(entry->record.Source);
      }
      return name + ", site " + platform::text::Quote(site) + ")";
    }
    std::string Scrub(std::string line) const override { return Scrubbed(std::move(line)); }
  };
  // The run's coroutine holds the job, and with it this body, until it ends.
  auto body = std::make_shared<const Body>(kind, std::move(entry), debug, std::move(worker),
                                           std::move(position), watch, std::move(runs));
  platform::cron::Job job;
  job.name = [body] { return body->Scrubbed(body->Name()); };
  job.run = [body]() -> asio::awaitable<platform::cron::RunResult> {
    platform::stall::Watched watched;
    if (body->watch != nullptr) {
      watched = body->watch->Of(co_await asio::this_coro::executor, body.get());
    }
    platform::Status status;
    try {
      status = co_await body->worker(*body->entry, body->debug, watched);
    } catch (platform::AbnormalEnd& fault) {
      // The guard's fault line names the entry; the trace stays the raise's.
      fault.Prefix(body->Scrubbed(FaultContext(
          body->kind, body->position ? body->position->load(std::memory_order_relaxed) : 0,
          body->entry->record)));
      // The status page shows the fault line's description.
      if (body->runs) {
        body->runs->Failed(body->Scrubbed(std::string(kFaultPrefix) + fault.what()));
      }
      throw;
    }
    if (status) co_return platform::cron::RunResult::kSuccess;
    // Held back because this instance no longer leads: not a failure of
    // the entry's; the step-down's own line counts such runs (sending.h).
    if (status.error().kind == platform::Error::Kind::kWithheld) {
      co_return platform::cron::RunResult::kStopped;
    }
    platform::log::Error(body->Scrubbed(body->Name() + " " + status.error().text));
    if (body->runs) body->runs->Failed(body->Scrubbed(status.error().text));
    co_return platform::cron::RunResult::kFailure;
  };
  return job;
}

// A worker that has no steps to watch, as a watched one.
template <class Entry>
auto Unwatched(std::function<asio::awaitable<platform::Status>(const Entry&, bool)> worker) {
  return [worker = std::move(worker)](const Entry& entry, bool debug,
                                      const platform::stall::Watched&) {
    return worker(entry, debug);
  };
}

namespace metrics = platform::metrics;

// Counts one entry's runs at the run boundary: in the service's metrics
// and on the status board, in either or both.
class EntryHooks final : public platform::cron::RunHooks {
 public:
  // Holds the series and the slot: a run in flight counts in them also
  // after a reload has taken the entry away. Reads the wall time on
  // `clock`.
  EntryHooks(metrics::Entry* entry, std::shared_ptr<status::RunSlot> runs,
             const platform::clock::Clock& clock)
      : entry_(entry != nullptr ? entry->shared_from_this() : nullptr),
        runs_(std::move(runs)),
        clock_(clock) {}
  void Started(std::chrono::steady_clock::time_point at, std::chrono::system_clock::duration lag,
               std::optional<std::chrono::seconds> interval) override {
    if (runs_) runs_->Started(clock_.Now(), lag, interval);
    if (!entry_) return;
    std::optional<double> interval_seconds;
    if (interval) interval_seconds = static_cast<double>(interval->count());
    metrics::RunStarted(entry_.get(), std::chrono::duration<double>(lag).count(), interval_seconds);
    metrics::FlightBegan(entry_.get(), at);
  }
  void Ended(std::chrono::steady_clock::time_point at, platform::cron::RunResult result,
             std::chrono::steady_clock::duration took) override {
    const auto wall = clock_.Now();
    if (runs_) runs_->Ended(wall, result, took);
    if (!entry_) return;
    const double now = std::chrono::duration<double>(wall.time_since_epoch()).count();
    metrics::FlightEnded(entry_.get(), at);
    metrics::RunEnded(entry_.get(), result, std::chrono::duration<double>(took).count(), now);
  }
  void Skipped() override {
    if (runs_) runs_->Skipped(clock_.Now());
    if (entry_) metrics::RunSkipped(entry_.get());
  }

 private:
  const std::shared_ptr<metrics::Entry> entry_;
  const std::shared_ptr<status::RunSlot> runs_;
  const platform::clock::Clock& clock_;
};

metrics::EntryState StateOf(const platform::cron::Verdict& verdict) {
  switch (verdict.kind) {
    case platform::cron::Verdict::Kind::kScheduled: return metrics::EntryState::kScheduled;
    case platform::cron::Verdict::Kind::kNever: return metrics::EntryState::kNever;
    case platform::cron::Verdict::Kind::kRejected: break;
  }
  return metrics::EntryState::kRejected;
}

// An entry as registered: what became of it.
struct Registered {
  std::optional<platform::cron::EntryId> id;  // none when rejected
  metrics::EntryState state = metrics::EntryState::kRejected;
  metrics::Entry* series = nullptr;  // with a recorder, when scheduled
};

// Adds the job unless the plan rejected its expression, and the entry to
// the metrics when there are any: as scheduled (with hooks on its runs),
// rejected, or never due. A scheduled entry's runs count in `runs` too,
// when given.
Registered Add(platform::cron::Scheduler& scheduler, const platform::cron::Verdict& verdict,
               platform::cron::Job job, metrics::Recorder* recorder, metrics::JobKind kind,
               const plan::Identity& identity, std::string_view name,
               std::shared_ptr<status::RunSlot> runs) {
  Registered added;
  added.state = StateOf(verdict);
  if (recorder != nullptr) {
    std::optional<double> interval;
    if (verdict.interval) interval = static_cast<double>(verdict.interval->count());
    added.series = recorder->AddEntry(kind, identity.Text(), name, added.state, interval);
  }
  if (added.series != nullptr || runs) {
    job.hooks = std::make_shared<EntryHooks>(added.series, std::move(runs), scheduler.clock());
  }
  if (verdict.kind != platform::cron::Verdict::Kind::kRejected) {
    added.id = scheduler.Add(verdict.schedule, std::move(job));
  }
  return added;
}

}  // namespace

// An entry of one kind as registered: the compiled entry, which its job's
// runs hold too.
template <class Entry>
struct HeldEntry {
  std::shared_ptr<const Entry> entry;
  Position position;  // its place in its list, for its runs (stall and fault lines)
  Registered registered;
  // On the status board, when there is one: its runs (none when it never
  // runs) and how it is shown.
  std::shared_ptr<status::RunSlot> runs;
  std::shared_ptr<const status::Descriptor> shown;
};

struct Jobs::Lists {
  std::vector<HeldEntry<plan::Link>> links;  // in list order
  std::vector<HeldEntry<plan::CallStat>> call_stats;
};

namespace {

struct IdentityHash {
  std::size_t operator()(const plan::Identity& id) const {
    return static_cast<std::size_t>(id.hash ^ (std::uint64_t{id.ordinal} << 56));
  }
};

// Matches `next` against `held` by identity: an entry whose record is the
// same too is kept and moves to its new place in `out`; `out[i].entry`
// stays null for a new or changed entry. The entries of `held` without a
// match go to `gone`. Returns how many were kept.
template <class Entry>
std::size_t Match(std::vector<HeldEntry<Entry>>& held,
                  const std::vector<std::shared_ptr<const Entry>>& next,
                  std::vector<HeldEntry<Entry>>& out, std::vector<HeldEntry<Entry>>& gone) {
  std::unordered_map<plan::Identity, std::size_t, IdentityHash> by_identity;
  by_identity.reserve(held.size());
  for (std::size_t j = 0; j < held.size(); ++j) by_identity.emplace(held[j].entry->identity, j);
  out.resize(next.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < next.size(); ++i) {
    const auto it = by_identity.find(next[i]->identity);
    if (it == by_identity.end()) continue;
    HeldEntry<Entry>& old = held[it->second];
    if (old.entry->record != next[i]->record) continue;
    out[i] = std::move(old);
    by_identity.erase(it);
    ++kept;
  }
  for (const auto& [identity, j] : by_identity) gone.push_back(std::move(held[j]));
  return kept;
}

// A kept entry's runs name its new place in their stall and fault lines
// (its series keep their identity label).
template <class Entry>
void Move(std::vector<HeldEntry<Entry>>& list) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    HeldEntry<Entry>& h = list[i];
    if (h.entry && h.position) h.position->store(i, std::memory_order_relaxed);
  }
}

// The line of entry `i` in `lines` (Load's), 0 when not known.
std::uint32_t LineAt(const std::vector<std::uint32_t>& lines, std::size_t i) {
  return i < lines.size() ? lines[i] : 0;
}

// A kept entry that moved in its list or in the file is shown at its new
// place.
template <class Entry>
void Show(std::vector<HeldEntry<Entry>>& list, const std::vector<std::uint32_t>& lines) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    HeldEntry<Entry>& h = list[i];
    const std::uint32_t line = LineAt(lines, i);
    if (!h.shown || (h.shown->index == i && h.shown->line == line)) continue;
    h.shown = std::make_shared<const status::Descriptor>(
        Describe(*h.entry, i, line, h.shown->schedule, h.shown->never));
  }
}

// The entries as the board lists them: in the file's order (entries whose
// line is not known after the others, in list order, links first).
std::vector<status::Listed> Listing(const Jobs::Lists& held) {
  std::vector<status::Listed> out;
  out.reserve(held.links.size() + held.call_stats.size());
  for (const auto& h : held.links) out.push_back({h.shown, h.runs});
  for (const auto& h : held.call_stats) out.push_back({h.shown, h.runs});
  const auto key = [](const status::Listed& l) {
    return l.entry->line != 0 ? l.entry->line : std::numeric_limits<std::uint32_t>::max();
  };
  std::stable_sort(out.begin(), out.end(),
                   [&key](const status::Listed& a, const status::Listed& b) {
                     return key(a) < key(b);
                   });
  return out;
}

}  // namespace

std::vector<std::string> JobKinds() { return {"links", "callStats"}; }

platform::cron::Job LinkJob(std::shared_ptr<const plan::Link> link, bool debug, LinkWorker worker) {
  return MakeJob("Links", std::move(link), debug, Unwatched(std::move(worker)),
                 std::make_shared<std::atomic<std::size_t>>(0));
}

platform::cron::Job CallStatJob(std::shared_ptr<const plan::CallStat> stat, bool debug,
                                CallStatWorker worker) {
  return MakeJob("CallStats", std::move(stat), debug, Unwatched(std::move(worker)),
                 std::make_shared<std::atomic<std::size_t>>(0));
}

Jobs::Jobs(platform::cron::Scheduler& scheduler, bool debug, LinkWorker link_worker,
           CallStatWorker call_stat_worker, metrics::Recorder* recorder, status::Board* board)
    : Jobs(scheduler, debug, Unwatched(std::move(link_worker)),
           Unwatched(std::move(call_stat_worker)), recorder, nullptr, board) {}

Jobs::Jobs(platform::cron::Scheduler& scheduler, bool debug, WatchedLinkWorker link_worker,
           WatchedCallStatWorker call_stat_worker, metrics::Recorder* recorder,
           const platform::stall::Watch* watch, status::Board* board)
    : scheduler_(scheduler),
      debug_(debug),
      link_worker_(std::move(link_worker)),
      call_stat_worker_(std::move(call_stat_worker)),
      recorder_(recorder),
      board_(board),
      watch_(watch),
      held_(std::make_unique<Lists>()) {}

Jobs::~Jobs() = default;

Jobs::Change Jobs::Replace(const plan::Plan& plan) {
  Lists next;
  std::vector<HeldEntry<plan::Link>> links_gone;
  std::vector<HeldEntry<plan::CallStat>> call_stats_gone;
  Change change;
  change.kept = Match(held_->links, plan.links, next.links, links_gone) +
                Match(held_->call_stats, plan.call_stats, next.call_stats, call_stats_gone);

  // The entries that go stop before the new ones come.
  std::vector<platform::cron::EntryId> ids;
  const auto drop = [&](const Registered& r, metrics::JobKind kind) {
    if (r.id) ids.push_back(*r.id);
    if (recorder_ != nullptr) recorder_->RemoveEntry(kind, r.state, r.series);
  };
  for (const auto& gone : links_gone) drop(gone.registered, kLinkJobs);
  for (const auto& gone : call_stats_gone) drop(gone.registered, kCallStatJobs);
  scheduler_.Remove(ids);
  change.removed = links_gone.size() + call_stats_gone.size();
  Move(next.links);
  Move(next.call_stats);

  // A rejected expression only means that entry never runs; the others go
  // on as usual, so the result is not looked at.
  for (std::size_t i = 0; i < next.links.size(); ++i) {
    HeldEntry<plan::Link>& h = next.links[i];
    if (h.entry) continue;
    h.entry = plan.links[i];
    h.position = std::make_shared<std::atomic<std::size_t>>(i);
    const platform::cron::Verdict& verdict = *plan.link_verdicts[i];
    if (board_ != nullptr) {
      if (verdict.kind == platform::cron::Verdict::Kind::kScheduled) {
        h.runs = std::make_shared<status::RunSlot>();
      }
      h.shown = std::make_shared<const status::Descriptor>(
          Describe(*h.entry, i, LineAt(plan.link_lines, i), verdict));
    }
    h.registered = Add(scheduler_, verdict,
                       MakeJob("Links", h.entry, debug_, link_worker_, h.position, watch_, h.runs),
                       recorder_, kLinkJobs, h.entry->identity, h.entry->record.Linkid, h.runs);
    ++change.added;
  }
  for (std::size_t i = 0; i < next.call_stats.size(); ++i) {
    HeldEntry<plan::CallStat>& h = next.call_stats[i];
    if (h.entry) continue;
    h.entry = plan.call_stats[i];
    h.position = std::make_shared<std::atomic<std::size_t>>(i);
    const platform::cron::Verdict& verdict = *plan.call_stat_verdicts[i];
    if (board_ != nullptr) {
      if (verdict.kind == platform::cron::Verdict::Kind::kScheduled) {
        h.runs = std::make_shared<status::RunSlot>();
      }
      h.shown = std::make_shared<const status::Descriptor>(
          Describe(*h.entry, i, LineAt(plan.call_stat_lines, i), verdict));
    }
    h.registered = Add(scheduler_, verdict,
                       MakeJob("CallStats", h.entry, debug_, call_stat_worker_, h.position, watch_,
                               h.runs),
                       recorder_, kCallStatJobs, h.entry->identity, h.entry->record.Source, h.runs);
    ++change.added;
  }
  *held_ = std::move(next);
  if (board_ != nullptr) {
    Show(held_->links, plan.link_lines);
    Show(held_->call_stats, plan.call_stat_lines);
    board_->Publish(Listing(*held_), scheduler_.clock().Now());
  }
  return change;
}

void Register(platform::cron::Scheduler& scheduler, const plan::Plan& plan, bool debug,
              const LinkWorker& link_worker, const CallStatWorker& call_stat_worker,
              metrics::Recorder* recorder) {
  Jobs(scheduler, debug, link_worker, call_stat_worker, recorder).Replace(plan);
}

}  // namespace svc

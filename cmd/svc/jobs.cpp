#include "cmd/svc/jobs.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/appconfig/render.h"
#include "internal/platform/log/log.h"

namespace svc {
namespace {

template <class Entry, class Worker>
platform::cron::Job MakeJob(std::string_view kind, std::shared_ptr<const Entry> entry, bool debug,
                            Worker worker) {
  struct Body {
    std::string_view kind;
    std::shared_ptr<const Entry> entry;
    bool debug;
    Worker worker;
    // Made when a line needs it: most jobs never fail, and thousands of
    // idle entries should not each keep their rendering.
    std::string Name() const {
      return "Worker " + std::string(kind) + " " + appconfig::Render(entry->record);
    }
    // The last guard: whatever the masks missed, in the entry or in an
    // error text that echoes a URL, is scrubbed from the line.
    std::string Scrubbed(std::string line) const { return entry->scrubber().Scrub(line); }
  };
  // The run's coroutine holds the job, and with it this body, until it ends.
  auto body = std::make_shared<const Body>(Body{kind, std::move(entry), debug, std::move(worker)});
  platform::cron::Job job;
  job.name = [body] { return body->Scrubbed(body->Name()); };
  job.run = [body]() -> asio::awaitable<bool> {
    const platform::Status status = co_await body->worker(*body->entry, body->debug);
    if (status) co_return true;
    platform::log::Error(body->Scrubbed(body->Name() + " " + status.error().text));
    co_return false;
  };
  return job;
}

namespace metrics = platform::metrics;

// Counts one entry's runs in the service's metrics at the run boundary.
class MetricsHooks final : public platform::cron::RunHooks {
 public:
  // Holds the series: a run in flight counts in them also after a reload
  // has taken the entry away.
  explicit MetricsHooks(metrics::Entry* entry) : entry_(entry->shared_from_this()) {}
  void Started(std::chrono::system_clock::duration lag,
               std::optional<std::chrono::seconds> interval) override {
    std::optional<double> interval_seconds;
    if (interval) interval_seconds = static_cast<double>(interval->count());
    metrics::RunStarted(entry_.get(), std::chrono::duration<double>(lag).count(), interval_seconds);
  }
  void Ended(platform::cron::RunResult result, std::chrono::steady_clock::duration took) override {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    metrics::RunEnded(entry_.get(), result, std::chrono::duration<double>(took).count(), now);
  }
  void Skipped() override { metrics::RunSkipped(entry_.get()); }

 private:
  const std::shared_ptr<metrics::Entry> entry_;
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
// rejected, or never due.
Registered Add(platform::cron::Scheduler& scheduler, const platform::cron::Verdict& verdict,
               platform::cron::Job job, metrics::Recorder* recorder, metrics::JobKind kind,
               const plan::Identity& identity, std::string_view name) {
  Registered added;
  added.state = StateOf(verdict);
  if (recorder != nullptr) {
    std::optional<double> interval;
    if (verdict.interval) interval = static_cast<double>(verdict.interval->count());
    added.series = recorder->AddEntry(kind, identity.Text(), name, added.state, interval);
    if (added.series != nullptr) job.hooks = std::make_shared<MetricsHooks>(added.series);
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
  Registered registered;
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

}  // namespace

std::vector<std::string> JobKinds() { return {"links", "callStats"}; }

platform::cron::Job LinkJob(std::shared_ptr<const plan::Link> link, bool debug, LinkWorker worker) {
  return MakeJob("Links", std::move(link), debug, std::move(worker));
}

platform::cron::Job CallStatJob(std::shared_ptr<const plan::CallStat> stat, bool debug,
                                CallStatWorker worker) {
  return MakeJob("CallStats", std::move(stat), debug, std::move(worker));
}

Jobs::Jobs(platform::cron::Scheduler& scheduler, bool debug, LinkWorker link_worker,
           CallStatWorker call_stat_worker, metrics::Recorder* recorder)
    : scheduler_(scheduler),
      debug_(debug),
      link_worker_(std::move(link_worker)),
      call_stat_worker_(std::move(call_stat_worker)),
      recorder_(recorder),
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

  // A rejected expression only means that entry never runs; the others go
  // on as usual, so the result is not looked at.
  for (std::size_t i = 0; i < next.links.size(); ++i) {
    HeldEntry<plan::Link>& h = next.links[i];
    if (h.entry) continue;
    h.entry = plan.links[i];
    h.registered = Add(scheduler_, *plan.link_verdicts[i], MakeJob("Links", h.entry, debug_, link_worker_),
                       recorder_, kLinkJobs, h.entry->identity, h.entry->record.Linkid);
    ++change.added;
  }
  for (std::size_t i = 0; i < next.call_stats.size(); ++i) {
    HeldEntry<plan::CallStat>& h = next.call_stats[i];
    if (h.entry) continue;
    h.entry = plan.call_stats[i];
    h.registered = Add(scheduler_, *plan.call_stat_verdicts[i],
                       MakeJob("CallStats", h.entry, debug_, call_stat_worker_), recorder_,
                       kCallStatJobs, h.entry->identity, h.entry->record.Source);
    ++change.added;
  }
  *held_ = std::move(next);
  return change;
}

void Register(platform::cron::Scheduler& scheduler, const plan::Plan& plan, bool debug,
              const LinkWorker& link_worker, const CallStatWorker& call_stat_worker,
              metrics::Recorder* recorder) {
  Jobs(scheduler, debug, link_worker, call_stat_worker, recorder).Replace(plan);
}

}  // namespace svc

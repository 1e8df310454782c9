#include "cmd/svc/jobs.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/appconfig/render.h"
#include "internal/appconfig/secrets.h"
#include "internal/platform/cron/verdict.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/quote.h"

namespace svc {
namespace {

// The entry's place in its list, as its metrics label it; a reload may move it.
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
                            Worker worker, Position position) {
  struct Body {
    std::string_view kind;
    std::shared_ptr<const Entry> entry;
    bool debug;
    Worker worker;
    Position position;
    // Made when a line needs it: most jobs never fail, and thousands of
    // idle entries should not each keep their rendering.
    std::string Name() const { return "Worker " + std::string(kind) + " " + appconfig::Render(*entry); }
    // The last guard: whatever the masks missed, in the entry or in an
    // error text that echoes a URL, is scrubbed from the line.
    std::string Scrubbed(std::string line) const { return appconfig::Secrets(*entry).Scrub(line); }
  };
  // The run's coroutine holds the job, and with it this body, until it ends.
  auto body = std::make_shared<const Body>(
      Body{kind, std::move(entry), debug, std::move(worker), std::move(position)});
  platform::cron::Job job;
  job.name = [body] { return body->Scrubbed(body->Name()); };
  job.run = [body]() -> asio::awaitable<platform::cron::RunResult> {
    platform::Status status;
    try {
      status = co_await body->worker(*body->entry, body->debug);
    } catch (platform::AbnormalEnd& fault) {
      // The guard's fault line names the entry; the trace stays the raise's.
      fault.Prefix(body->Scrubbed(FaultContext(body->kind, body->position->load(), *body->entry)));
      throw;
    }
    if (status) co_return platform::cron::RunResult::kSuccess;
    // Held back because this instance no longer leads: not a failure of
    // the entry's; the step-down's own line counts such runs (sending.h).
    if (status.error().kind == platform::Error::Kind::kWithheld) {
      co_return platform::cron::RunResult::kStopped;
    }
    platform::log::Error(body->Scrubbed(body->Name() + " " + status.error().text));
    co_return platform::cron::RunResult::kFailure;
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

// Adds the job unless its expression is rejected, and the entry to the
// metrics when there are any: as scheduled (with hooks on its runs),
// rejected, or never due.
Registered Add(platform::cron::Scheduler& scheduler, std::string_view expr,
               platform::cron::Job job, metrics::Recorder* recorder, metrics::JobKind kind,
               std::size_t index, std::string_view name) {
  const platform::cron::Verdict verdict = platform::cron::Judge(expr, scheduler.clock().Now());
  Registered added;
  added.state = StateOf(verdict);
  if (recorder != nullptr) {
    std::optional<double> interval;
    if (verdict.interval) interval = static_cast<double>(verdict.interval->count());
    added.series = recorder->AddEntry(kind, index, name, added.state, interval);
    if (added.series != nullptr) job.hooks = std::make_shared<MetricsHooks>(added.series);
  }
  if (verdict.kind != platform::cron::Verdict::Kind::kRejected) {
    added.id = scheduler.Add(verdict.schedule, std::move(job));
  }
  return added;
}

// A hash of an entry's whole content, for matching.
void Mix(std::size_t& h, std::string_view text) {
  h ^= std::hash<std::string_view>{}(text) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
}
void Mix(std::size_t& h, const std::vector<appconfig::ExportTarget>& targets) {
  Mix(h, std::to_string(targets.size()));
  for (const appconfig::ExportTarget& t : targets) {
    for (const std::string* text : {&t.Type, &t.Url, &t.Method, &t.Name, &t.Auth.Type,
                                    &t.Auth.Username, &t.Auth.Password, &t.Auth.PasswordFile}) {
      Mix(h, *text);
    }
  }
}
std::size_t HashOf(const appconfig::Link& l) {
  std::size_t h = 0;
  for (const std::string* text : {&l.Cron, &l.Prometheus, &l.Query, &l.Siteuuid, &l.Linkid,
                                  &l.Linktype, &l.Source, &l.Dest}) {
    Mix(h, *text);
  }
  Mix(h, l.ExportTargets);
  return h;
}
std::size_t HashOf(const appconfig::CallStat& c) {
  std::size_t h = 0;
  for (const std::string* text : {&c.Cron, &c.Prometheus, &c.Source}) Mix(h, *text);
  Mix(h, c.ExportTargets);
  Mix(h, std::to_string(c.Nodes.size()));
  for (const appconfig::CallStatNode& n : c.Nodes) {
    for (const std::string* text :
         {&n.Siteuuid, &n.Numberofactivecalls, &n.Numberofcalls, &n.Condition}) {
      Mix(h, *text);
    }
  }
  return h;
}

}  // namespace

// An entry of one kind as registered: its content, which its job's runs
// hold too.
template <class Entry>
struct HeldEntry {
  std::shared_ptr<const Entry> entry;
  std::size_t hash = 0;
  std::size_t index = 0;  // its place in its list, as its series show it
  Position position;      // the same, as its job's fault line shows it
  Registered registered;
};

struct Jobs::Lists {
  std::vector<HeldEntry<appconfig::Link>> links;  // in list order
  std::vector<HeldEntry<appconfig::CallStat>> call_stats;
};

namespace {

// Matches `next` against `held`: a kept entry moves to its new place in
// `out`; `out[i].entry` stays null for a new entry. The entries of `held`
// without a match go to `gone`. Returns how many were kept.
template <class Entry>
std::size_t Match(std::vector<HeldEntry<Entry>>& held, const std::vector<Entry>& next,
                  std::vector<HeldEntry<Entry>>& out, std::vector<HeldEntry<Entry>>& gone) {
  std::unordered_multimap<std::size_t, std::size_t> by_hash;
  by_hash.reserve(held.size());
  for (std::size_t j = 0; j < held.size(); ++j) by_hash.emplace(held[j].hash, j);
  out.resize(next.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < next.size(); ++i) {
    out[i].hash = HashOf(next[i]);
    auto [first, last] = by_hash.equal_range(out[i].hash);
    for (auto it = first; it != last; ++it) {
      HeldEntry<Entry>& old = held[it->second];
      if (*old.entry != next[i]) continue;
      out[i] = std::move(old);
      by_hash.erase(it);
      ++kept;
      break;
    }
  }
  for (const auto& [hash, j] : by_hash) gone.push_back(std::move(held[j]));
  return kept;
}

// A kept entry's series show its new place (once the entries that went
// have left theirs, so that no two show the same).
template <class Entry>
void Move(std::vector<HeldEntry<Entry>>& list, metrics::Recorder* recorder) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    HeldEntry<Entry>& h = list[i];
    if (!h.entry || h.index == i) continue;
    if (recorder != nullptr && h.registered.series != nullptr) {
      recorder->MoveEntry(h.registered.series, i);
    }
    h.index = i;
    if (h.position) h.position->store(i);
  }
}

}  // namespace

std::vector<std::string> JobKinds() { return {"links", "callStats"}; }

platform::cron::Job LinkJob(appconfig::Link link, bool debug, LinkWorker worker) {
  return MakeJob("Links", std::make_shared<const appconfig::Link>(std::move(link)), debug,
                 std::move(worker), std::make_shared<std::atomic<std::size_t>>(0));
}

platform::cron::Job CallStatJob(appconfig::CallStat stat, bool debug, CallStatWorker worker) {
  return MakeJob("CallStats", std::make_shared<const appconfig::CallStat>(std::move(stat)), debug,
                 std::move(worker), std::make_shared<std::atomic<std::size_t>>(0));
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

Jobs::Change Jobs::Replace(appconfig::AppConfig config) {
  Lists next;
  std::vector<HeldEntry<appconfig::Link>> links_gone;
  std::vector<HeldEntry<appconfig::CallStat>> call_stats_gone;
  Change change;
  change.kept = Match(held_->links, config.Links, next.links, links_gone) +
                Match(held_->call_stats, config.CallStats, next.call_stats, call_stats_gone);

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
  Move(next.links, recorder_);
  Move(next.call_stats, recorder_);

  // A rejected expression only means that entry never runs; the others go
  // on as usual, so the result is not looked at.
  for (std::size_t i = 0; i < next.links.size(); ++i) {
    HeldEntry<appconfig::Link>& h = next.links[i];
    if (h.entry) continue;
    h.entry = std::make_shared<const appconfig::Link>(std::move(config.Links[i]));
    h.index = i;
    h.position = std::make_shared<std::atomic<std::size_t>>(i);
    h.registered =
        Add(scheduler_, h.entry->Cron, MakeJob("Links", h.entry, debug_, link_worker_, h.position),
            recorder_, kLinkJobs, i, h.entry->Linkid);
    ++change.added;
  }
  for (std::size_t i = 0; i < next.call_stats.size(); ++i) {
    HeldEntry<appconfig::CallStat>& h = next.call_stats[i];
    if (h.entry) continue;
    h.entry = std::make_shared<const appconfig::CallStat>(std::move(config.CallStats[i]));
    h.index = i;
    h.position = std::make_shared<std::atomic<std::size_t>>(i);
    h.registered = Add(scheduler_, h.entry->Cron,
                       MakeJob("CallStats", h.entry, debug_, call_stat_worker_, h.position),
                       recorder_, kCallStatJobs, i, h.entry->Source);
    ++change.added;
  }
  *held_ = std::move(next);
  return change;
}

void Register(platform::cron::Scheduler& scheduler, const appconfig::AppConfig& config,
              bool debug, const LinkWorker& link_worker, const CallStatWorker& call_stat_worker,
              metrics::Recorder* recorder) {
  Jobs(scheduler, debug, link_worker, call_stat_worker, recorder).Replace(config);
}

}  // namespace svc

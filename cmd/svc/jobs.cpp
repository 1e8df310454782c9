#include "cmd/svc/jobs.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "internal/appconfig/render.h"
#include "internal/appconfig/secrets.h"
#include "internal/platform/cron/verdict.h"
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
    std::string Name() const { return "Worker " + std::string(kind) + " " + appconfig::Render(*entry); }
    // The last guard: whatever the masks missed, in the entry or in an
    // error text that echoes a URL, is scrubbed from the line.
    std::string Scrubbed(std::string line) const { return appconfig::Secrets(*entry).Scrub(line); }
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
  explicit MetricsHooks(metrics::Entry* entry) : entry_(entry) {}
  void Started(std::chrono::system_clock::duration lag,
               std::optional<std::chrono::seconds> interval) override {
    std::optional<double> interval_seconds;
    if (interval) interval_seconds = static_cast<double>(interval->count());
    metrics::RunStarted(entry_, std::chrono::duration<double>(lag).count(), interval_seconds);
  }
  void Ended(platform::cron::RunResult result, std::chrono::steady_clock::duration took) override {
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    metrics::RunEnded(entry_, result, std::chrono::duration<double>(took).count(), now);
  }
  void Skipped() override { metrics::RunSkipped(entry_); }

 private:
  metrics::Entry* const entry_;
};

metrics::EntryState StateOf(const platform::cron::Verdict& verdict) {
  switch (verdict.kind) {
    case platform::cron::Verdict::Kind::kScheduled: return metrics::EntryState::kScheduled;
    case platform::cron::Verdict::Kind::kNever: return metrics::EntryState::kNever;
    case platform::cron::Verdict::Kind::kRejected: break;
  }
  return metrics::EntryState::kRejected;
}

// Adds the job unless its expression is rejected, and the entry to the
// metrics when there are any: as scheduled (with hooks on its runs),
// rejected, or never due.
void Add(platform::cron::Scheduler& scheduler, std::string_view expr, platform::cron::Job job,
         metrics::Recorder* recorder, metrics::JobKind kind, std::size_t index,
         std::string_view name) {
  const platform::cron::Verdict verdict = platform::cron::Judge(expr, scheduler.clock().Now());
  if (recorder != nullptr) {
    std::optional<double> interval;
    if (verdict.interval) interval = static_cast<double>(verdict.interval->count());
    if (metrics::Entry* entry = recorder->AddEntry(kind, index, name, StateOf(verdict), interval)) {
      job.hooks = std::make_shared<MetricsHooks>(entry);
    }
  }
  if (verdict.kind != platform::cron::Verdict::Kind::kRejected) {
    scheduler.Add(verdict.schedule, std::move(job));
  }
}

// An entry of a configuration that outlives the jobs: pointed at, not
// owned, so that thousands of entries are not held twice.
template <class Entry>
std::shared_ptr<const Entry> Borrowed(const Entry& entry) {
  return std::shared_ptr<const Entry>(std::shared_ptr<const Entry>(), &entry);
}

}  // namespace

std::vector<std::string> JobKinds() { return {"links", "callStats"}; }

platform::cron::Job LinkJob(appconfig::Link link, bool debug, LinkWorker worker) {
  return MakeJob("Links", std::make_shared<const appconfig::Link>(std::move(link)), debug,
                 std::move(worker));
}

platform::cron::Job CallStatJob(appconfig::CallStat stat, bool debug, CallStatWorker worker) {
  return MakeJob("CallStats", std::make_shared<const appconfig::CallStat>(std::move(stat)), debug,
                 std::move(worker));
}

void Register(platform::cron::Scheduler& scheduler,
              const appconfig::AppConfig& config, bool debug,
              const LinkWorker& link_worker,
              const CallStatWorker& call_stat_worker, metrics::Recorder* recorder) {
  // A rejected expression only means that entry never runs; the others go
  // on as usual, so the result is not looked at.
  for (std::size_t i = 0; i < config.Links.size(); ++i) {
    const appconfig::Link& link = config.Links[i];
    Add(scheduler, link.Cron, MakeJob("Links", Borrowed(link), debug, link_worker),
        recorder, kLinkJobs, i, link.Linkid);
  }
  for (std::size_t i = 0; i < config.CallStats.size(); ++i) {
    const appconfig::CallStat& stat = config.CallStats[i];
    Add(scheduler, stat.Cron, MakeJob("CallStats", Borrowed(stat), debug, call_stat_worker),
        recorder, kCallStatJobs, i, stat.Source);
  }
}

}  // namespace svc

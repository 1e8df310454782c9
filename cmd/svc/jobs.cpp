#include "cmd/svc/jobs.h"

#include <memory>
#include <string>
#include <utility>

#include "internal/appconfig/render.h"
#include "internal/appconfig/secrets.h"
#include "internal/platform/cron/next.h"
#include "internal/platform/cron/parse.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/recorder.h"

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
  void Started(std::chrono::system_clock::duration lag) override {
    metrics::RunStarted(entry_, std::chrono::duration<double>(lag).count());
  }
  void Ended(platform::cron::RunResult result, std::chrono::steady_clock::duration took) override {
    const metrics::RunResult counted = result == platform::cron::RunResult::kSuccess
                                           ? metrics::RunResult::kSuccess
                                       : result == platform::cron::RunResult::kFailure
                                           ? metrics::RunResult::kFailure
                                           : metrics::RunResult::kFault;
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    metrics::RunEnded(entry_, counted, std::chrono::duration<double>(took).count(), now);
  }
  void Skipped() override { metrics::RunSkipped(entry_); }

 private:
  metrics::Entry* const entry_;
};

// Adds the job, and the entry to the metrics when they are on: as
// scheduled (with hooks on its runs), rejected, or never due.
void Add(platform::cron::Scheduler& scheduler, std::string_view expr, platform::cron::Job job,
         metrics::Kind kind, std::size_t index, std::string_view name) {
  if (platform::metrics::Global() != nullptr) {
    const auto schedule = platform::cron::Parse(expr);
    metrics::EntryState state = metrics::EntryState::kRejected;
    if (schedule) {
      state = platform::cron::Next(*schedule, std::chrono::system_clock::now())
                  ? metrics::EntryState::kScheduled
                  : metrics::EntryState::kNever;
    }
    if (metrics::Entry* entry = metrics::AddEntry(kind, index, name, state)) {
      job.hooks = std::make_shared<MetricsHooks>(entry);
    }
  }
  static_cast<void>(scheduler.AddJob(expr, std::move(job)));
}

// An entry of a configuration that outlives the jobs: pointed at, not
// owned, so that thousands of entries are not held twice.
template <class Entry>
std::shared_ptr<const Entry> Borrowed(const Entry& entry) {
  return std::shared_ptr<const Entry>(std::shared_ptr<const Entry>(), &entry);
}

}  // namespace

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
              const CallStatWorker& call_stat_worker) {
  // A rejected expression only means that entry never runs; the others go
  // on as usual, so the result is not looked at.
  for (std::size_t i = 0; i < config.Links.size(); ++i) {
    const appconfig::Link& link = config.Links[i];
    Add(scheduler, link.Cron, MakeJob("Links", Borrowed(link), debug, link_worker),
        metrics::Kind::kLinks, i, link.Linkid);
  }
  for (std::size_t i = 0; i < config.CallStats.size(); ++i) {
    const appconfig::CallStat& stat = config.CallStats[i];
    Add(scheduler, stat.Cron, MakeJob("CallStats", Borrowed(stat), debug, call_stat_worker),
        metrics::Kind::kCallStats, i, stat.Source);
  }
}

}  // namespace svc

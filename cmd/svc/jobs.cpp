#include "cmd/svc/jobs.h"

#include <string>
#include <utility>

#include "cmd/svc/render.h"
#include "cmd/svc/secrets.h"
#include "internal/platform/log/log.h"

namespace svc {
namespace {

template <class Entry, class Worker>
std::function<void()> MakeJob(std::string_view kind, Entry entry, bool debug,
                              Worker worker) {
  // The entry never changes, so its rendering is made once here rather than
  // on every failed run.
  std::string prefix = "Worker ";
  prefix += kind;
  prefix.push_back(' ');
  prefix += Render(entry);
  prefix.push_back(' ');
  // The last guard: whatever the masks missed, in the entry or in an error
  // text that echoes a URL, is scrubbed from the line.
  platform::secret::Secrets secrets = Secrets(entry);
  return [entry = std::move(entry), debug, worker = std::move(worker),
          prefix = std::move(prefix), secrets = std::move(secrets)] {
    const platform::Status status = worker(entry, debug);
    if (!status) platform::log::Error(secrets.Scrub(prefix + status.error().text));
  };
}

}  // namespace

std::function<void()> LinkJob(appconfig::Link link, bool debug, LinkWorker worker) {
  return MakeJob("Links", std::move(link), debug, std::move(worker));
}

std::function<void()> CallStatJob(appconfig::CallStat stat, bool debug,
                                  CallStatWorker worker) {
  return MakeJob("CallStats", std::move(stat), debug, std::move(worker));
}

void Register(platform::cron::Scheduler& scheduler,
              const appconfig::AppConfig& config, bool debug,
              const LinkWorker& link_worker,
              const CallStatWorker& call_stat_worker) {
  // A rejected expression only means that entry never runs; the others go
  // on as usual, so the result is not looked at.
  for (const appconfig::Link& link : config.Links) {
    static_cast<void>(scheduler.AddJob(link.Cron, LinkJob(link, debug, link_worker)));
  }
  for (const appconfig::CallStat& stat : config.CallStats) {
    static_cast<void>(
        scheduler.AddJob(stat.Cron, CallStatJob(stat, debug, call_stat_worker)));
  }
}

}  // namespace svc

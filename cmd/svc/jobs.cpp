#include "cmd/svc/jobs.h"

#include <memory>
#include <string>
#include <utility>

#include "cmd/svc/render.h"
#include "internal/platform/log/log.h"

namespace svc {
namespace {

template <class Entry, class Worker>
platform::cron::Job MakeJob(std::string_view kind, Entry entry, bool debug, Worker worker) {
  struct Body {
    std::string_view kind;
    Entry entry;
    bool debug;
    Worker worker;
    // Made when a line needs it: most jobs never fail, and thousands of
    // idle entries should not each keep their rendering.
    std::string Name() const { return "Worker " + std::string(kind) + " " + Render(entry); }
  };
  // The run's coroutine holds the job, and with it this body, until it ends.
  auto body = std::make_shared<const Body>(Body{kind, std::move(entry), debug, std::move(worker)});
  platform::cron::Job job;
  job.name = [body] { return body->Name(); };
  job.run = [body]() -> asio::awaitable<bool> {
    const platform::Status status = co_await body->worker(body->entry, body->debug);
    if (status) co_return true;
    platform::log::Error(body->Name() + " " + status.error().text);
    co_return false;
  };
  return job;
}

}  // namespace

platform::cron::Job LinkJob(appconfig::Link link, bool debug, LinkWorker worker) {
  return MakeJob("Links", std::move(link), debug, std::move(worker));
}

platform::cron::Job CallStatJob(appconfig::CallStat stat, bool debug, CallStatWorker worker) {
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

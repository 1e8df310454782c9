#include "cmd/svc/start.h"

#include <chrono>
#include <new>
#include <utility>

#include "cmd/svc/counting.h"
#include "cmd/svc/idle.h"
#include "cmd/svc/jobs.h"
#include "internal/appconfig/config.h"
#include "internal/plan/plan.h"
#include "internal/entities/callStats/worker.h"
#include "internal/entities/links/worker.h"
#include "internal/entities/peers.h"
#include "internal/platform/http/client.h"
#include "internal/platform/log/log.h"

namespace {

namespace http = platform::http;

// The peers of one kind of job: Fetch on the process-wide pools, counted
// when there are metrics. Never destroyed: runs may use them up to the
// process's exit.
const entities::Peers& PeersOf(platform::metrics::JobKind kind,
                               platform::metrics::Recorder* recorder,
                               const svc::Origins* origins) {
  http::Transport* transport = &http::CurrentTransport();
  if (recorder != nullptr) {
    transport = new svc::CountingTransport(*transport, *recorder, *origins, kind,
                                           http::DeliveryPool());
  }
  return *new entities::Peers{*transport, http::QueryPool(), http::DeliveryPool()};
}

// The wall clock in seconds since the epoch, as the metrics show times.
double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

ApplyConfig start(platform::cron::Scheduler& scheduler, bool debug,
                  platform::metrics::Recorder* recorder) {
  // What the jobs share lives as long as the process; what they allocate
  // themselves may still not fit.
  try {
    auto learned = std::make_shared<platform::secret::Learned>();
    auto compile = [&scheduler, learned](appconfig::AppConfig config) {
      return plan::Compile(std::move(config), scheduler.clock().Now(), learned);
    };
    // The jobs hold the entries from now on, each on its own, so that a
    // reload that drops some frees them once their runs have ended.
    appconfig::AppConfig entries;
    entries.Links = std::move(appconfig::Config.Links);
    entries.CallStats = std::move(appconfig::Config.CallStats);
    appconfig::Config.Links.clear();
    appconfig::Config.CallStats.clear();
    const plan::Plan started = compile(std::move(entries));

    svc::KeepConnectionsForSchedules(started, http::QueryPool(), http::DeliveryPool());
    svc::Origins* origins = recorder != nullptr ? new svc::Origins(*recorder, started) : nullptr;
    const entities::Peers& link_peers = PeersOf(svc::kLinkJobs, recorder, origins);
    const entities::Peers& call_stat_peers = PeersOf(svc::kCallStatJobs, recorder, origins);
    auto* jobs = new svc::Jobs(
        scheduler, debug,
        [&link_peers](const plan::Link& link, bool d) {
          return links::Worker(link, d, link_peers);
        },
        [&call_stat_peers](const plan::CallStat& stat, bool d) {
          return callStats::Worker(stat, d, call_stat_peers);
        },
        recorder);
    jobs->Replace(started);
    if (recorder != nullptr) recorder->ConfigLoaded(WallSeconds());
    ApplyConfig apply;
    apply.compile = std::move(compile);
    apply.apply = [jobs, origins](const plan::Plan& plan) {
      // The idle connections follow the schedules now in force.
      svc::KeepConnectionsForSchedules(plan, http::QueryPool(), http::DeliveryPool());
      if (origins != nullptr) origins->Add(plan);
      return jobs->Replace(plan);
    };
    return apply;
  } catch (const std::bad_alloc&) {
    platform::log::Fatal("failed to register jobs: cannot allocate memory");
  }
}

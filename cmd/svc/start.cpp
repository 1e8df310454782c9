#include "cmd/svc/start.h"

#include <new>

#include "cmd/svc/counting.h"
#include "cmd/svc/idle.h"
#include "cmd/svc/jobs.h"
#include "internal/appconfig/config.h"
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

}  // namespace

void start(platform::cron::Scheduler& scheduler, bool debug,
           platform::metrics::Recorder* recorder) {
  // The jobs point into the configuration, which lives as long as the
  // process; what they allocate themselves may still not fit.
  try {
    svc::KeepConnectionsForSchedules(appconfig::Config, scheduler.clock().Now(),
                                     http::QueryPool(), http::DeliveryPool());
    const svc::Origins* origins =
        recorder != nullptr ? new svc::Origins(*recorder, appconfig::Config) : nullptr;
    const entities::Peers& link_peers = PeersOf(svc::kLinkJobs, recorder, origins);
    const entities::Peers& call_stat_peers = PeersOf(svc::kCallStatJobs, recorder, origins);
    svc::Register(
        scheduler, appconfig::Config, debug,
        [&link_peers](const appconfig::Link& link, bool d) {
          return links::Worker(link, d, link_peers);
        },
        [&call_stat_peers](const appconfig::CallStat& stat, bool d) {
          return callStats::Worker(stat, d, call_stat_peers);
        },
        recorder);
  } catch (const std::bad_alloc&) {
    platform::log::Fatal("failed to register jobs: cannot allocate memory");
  }
}

#include "cmd/svc/start.h"

#include <chrono>
#include <new>
#include <utility>

#include "cmd/svc/counting.h"
#include "cmd/svc/idle.h"
#include "cmd/svc/jobs.h"
#include "cmd/svc/sending.h"
#include "internal/appconfig/config.h"
#include "internal/entities/callStats/worker.h"
#include "internal/entities/links/worker.h"
#include "internal/entities/peers.h"
#include "internal/platform/engine/engine.h"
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
                  platform::metrics::Recorder* recorder, std::function<bool()> leading) {
  // What the jobs share lives as long as the process; what they allocate
  // themselves may still not fit.
  try {
    svc::KeepConnectionsForSchedules(appconfig::Config, scheduler.clock().Now(),
                                     http::QueryPool(), http::DeliveryPool());
    svc::Origins* origins =
        recorder != nullptr ? new svc::Origins(*recorder, appconfig::Config) : nullptr;
    const entities::Peers& link_peers = PeersOf(svc::kLinkJobs, recorder, origins);
    const entities::Peers& call_stat_peers = PeersOf(svc::kCallStatJobs, recorder, origins);
    auto* gate = new svc::SendGate(std::move(leading), platform::engine::Default().Executor(0));
    auto* jobs = new svc::Jobs(
        scheduler, debug,
        [&link_peers, gate](const appconfig::Link& link, bool d) {
          return svc::RunSending(link, d, link_peers, *gate, &links::Worker);
        },
        [&call_stat_peers, gate](const appconfig::CallStat& stat, bool d) {
          return svc::RunSending(stat, d, call_stat_peers, *gate, &callStats::Worker);
        },
        recorder);
    // The jobs hold the entries from now on, each on its own, so that a
    // reload that drops some frees them once their runs have ended.
    appconfig::AppConfig entries;
    entries.Links = std::move(appconfig::Config.Links);
    entries.CallStats = std::move(appconfig::Config.CallStats);
    appconfig::Config.Links.clear();
    appconfig::Config.CallStats.clear();
    jobs->Replace(std::move(entries));
    if (recorder != nullptr) {
      recorder->ConfigLoaded(WallSeconds());
      // A run held back for a slot shows at once, not only once 64 of its
      // entry's runs are in flight.
      const auto slot_waits = [recorder] {
        for (const auto& [name, pool] : {std::pair{"queries", &http::QueryPool()},
                                         std::pair{"deliveries", &http::DeliveryPool()}}) {
          const http::SlotWaits& waits = pool->slot_waits();
          recorder->SlotWaits(name, static_cast<double>(waits.waiting.load()),
                              static_cast<double>(waits.waited.load()));
        }
      };
      slot_waits();
      recorder->OnScrape(slot_waits);
    }
    return [jobs, origins, &scheduler](appconfig::AppConfig config) {
      // The idle connections follow the schedules now in force.
      svc::KeepConnectionsForSchedules(config, scheduler.clock().Now(), http::QueryPool(),
                                       http::DeliveryPool());
      if (origins != nullptr) origins->Add(config);
      return jobs->Replace(std::move(config));
    };
  } catch (const std::bad_alloc&) {
    platform::log::Fatal("failed to register jobs: cannot allocate memory");
  }
}

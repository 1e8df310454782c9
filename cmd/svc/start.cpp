#include "cmd/svc/start.h"

#include <chrono>
#include <new>
#include <memory>
#include <utility>

#include "cmd/svc/counting.h"
#include "cmd/svc/idle.h"
#include "cmd/svc/jobs.h"
#include "cmd/svc/sending.h"
#include "internal/appconfig/config.h"
#include "internal/plan/plan.h"
#include "internal/entities/callStats/worker.h"
#include "internal/entities/links/worker.h"
#include "internal/entities/peers.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/engine/engine.h"
#include "internal/platform/http/client.h"
#include "internal/platform/log/log.h"

namespace svc {
namespace {

namespace http = platform::http;

// The wall clock in seconds since the epoch, as the metrics show times.
double WallSeconds(const platform::clock::Clock& clock) {
  return std::chrono::duration<double>(clock.Now().time_since_epoch()).count();
}

}  // namespace

// In the order they are made: each part refers only to those above it.
struct Registration::Parts {
  Parts(platform::cron::Scheduler& s, bool debug, http::Transport& transport,
        platform::metrics::Recorder* recorder, status::Board* board,
        const platform::stall::Watch* watch, std::function<bool()> leading,
        std::shared_ptr<platform::secret::Learned> learns, const plan::Plan& started)
      : scheduler(s),
        learned(std::move(learns)),
        origins(recorder != nullptr ? std::make_unique<Origins>(*recorder, started) : nullptr),
        link_counting(Counting(transport, recorder, kLinkJobs)),
        call_stat_counting(Counting(transport, recorder, kCallStatJobs)),
        link_peers{link_counting ? *link_counting : transport, http::QueryPool(),
                   http::DeliveryPool(), s.clock()},
        call_stat_peers{call_stat_counting ? *call_stat_counting : transport, http::QueryPool(),
                        http::DeliveryPool(), s.clock()},
        gate(std::move(leading), s.engine().Executor(0)),
        jobs(
            s, debug,
            [this](const plan::Link& link, bool d, const platform::stall::Watched& w) {
              return RunSending(link, d, link_peers, gate, w, &links::Worker);
            },
            [this](const plan::CallStat& stat, bool d, const platform::stall::Watched& w) {
              return RunSending(stat, d, call_stat_peers, gate, w, &callStats::Worker);
            },
            recorder, watch, board) {}

  // With metrics, the transport of one kind of job counts its exchanges.
  std::unique_ptr<CountingTransport> Counting(http::Transport& transport,
                                              platform::metrics::Recorder* recorder,
                                              platform::metrics::JobKind kind) {
    if (recorder == nullptr) return nullptr;
    return std::make_unique<CountingTransport>(transport, *recorder, *origins, kind,
                                               http::DeliveryPool(), scheduler.clock());
  }

  platform::cron::Scheduler& scheduler;
  // The passwords read from files, shared by every plan compiled here.
  const std::shared_ptr<platform::secret::Learned> learned;
  // The origins of the plans applied so far (with metrics).
  const std::unique_ptr<Origins> origins;
  const std::unique_ptr<CountingTransport> link_counting;
  const std::unique_ptr<CountingTransport> call_stat_counting;
  const entities::Peers link_peers;
  const entities::Peers call_stat_peers;
  // Asks the election before each delivery, with one.
  SendGate gate;
  Jobs jobs;
};

Registration::Registration(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

Registration::~Registration() = default;

void Registration::Take(const plan::Plan& plan) { parts_->jobs.Replace(plan); }

plan::Plan Registration::Compile(appconfig::AppConfig config) const {
  return plan::Compile(std::move(config), parts_->scheduler.clock().Now(), parts_->learned);
}

Jobs::Change Registration::Apply(const plan::Plan& plan) {
  // The idle connections follow the schedules now in force.
  KeepConnectionsForSchedules(plan, http::QueryPool(), http::DeliveryPool());
  if (parts_->origins) parts_->origins->Add(plan);
  return parts_->jobs.Replace(plan);
}

ApplyConfig Registration::Reloading() {
  ApplyConfig apply;
  apply.compile = [this](appconfig::AppConfig config) { return Compile(std::move(config)); };
  apply.apply = [this](const plan::Plan& plan) { return Apply(plan); };
  apply.learned = parts_->learned;
  return apply;
}

}  // namespace svc

std::unique_ptr<svc::Registration> start(platform::cron::Scheduler& scheduler, bool debug,
                                         platform::http::Transport& transport,
                                         platform::metrics::Recorder* recorder,
                                         status::Board* board,
                                         const platform::stall::Watch* watch,
                                         std::function<bool()> leading) {
  // What the jobs allocate may not fit.
  try {
    // The jobs hold the entries from now on, each on its own, so that a
    // reload that drops some frees them once their runs have ended.
    appconfig::AppConfig entries;
    entries.Links = std::move(appconfig::Config.Links);
    entries.CallStats = std::move(appconfig::Config.CallStats);
    entries.LinkLines = std::move(appconfig::Config.LinkLines);
    entries.CallStatLines = std::move(appconfig::Config.CallStatLines);
    appconfig::Config.Links.clear();
    appconfig::Config.CallStats.clear();
    appconfig::Config.LinkLines.clear();
    appconfig::Config.CallStatLines.clear();
    auto learned = std::make_shared<platform::secret::Learned>();
    const plan::Plan started =
        plan::Compile(std::move(entries), scheduler.clock().Now(), learned);

    svc::KeepConnectionsForSchedules(started, platform::http::QueryPool(),
                                     platform::http::DeliveryPool());
    auto registration = std::make_unique<svc::Registration>(
        std::make_unique<svc::Registration::Parts>(scheduler, debug, transport, recorder, board,
                                                   watch, std::move(leading), std::move(learned),
                                                   started));
    registration->Take(started);
    if (recorder != nullptr) {
      recorder->ConfigLoaded(svc::WallSeconds(scheduler.clock()));
      // A run held back for a slot shows at once, not only once 64 of its
      // entry's runs are in flight.
      const auto slot_waits = [recorder] {
        for (const auto& [name, pool] : {std::pair{"queries", &platform::http::QueryPool()},
                                         std::pair{"deliveries", &platform::http::DeliveryPool()}}) {
          const platform::http::SlotWaits& waits = pool->slot_waits();
          recorder->SlotWaits(name, static_cast<double>(waits.waiting.load()),
                              static_cast<double>(waits.waited.load()));
        }
      };
      slot_waits();
      recorder->OnScrape(slot_waits);
    }
    return registration;
  } catch (const std::bad_alloc&) {
    platform::log::Fatal("failed to register jobs: cannot allocate memory");
  }
}

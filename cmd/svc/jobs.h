// The jobs of the service: one per configured Link and one per CallStat,
// each calling its worker and writing the run-failure line when the worker
// returns an error. The workers are parameters so that registration can be
// exercised without Prometheus or export targets.
#pragma once

#include <asio/awaitable.hpp>

#include <functional>
#include <string>
#include <vector>

#include "internal/appconfig/config.h"
#include "internal/platform/cron/scheduler.h"
#include "internal/platform/error/result.h"
#include "internal/platform/metrics/recorder.h"

namespace svc {

// A worker reads the entry it is given; the job keeps it alive for the run.
using LinkWorker = std::function<asio::awaitable<platform::Status>(const appconfig::Link&, bool)>;
using CallStatWorker =
    std::function<asio::awaitable<platform::Status>(const appconfig::CallStat&, bool)>;

// The body of a link-status job. Each run hands `worker` the job's `link`
// and `debug`; when it returns an error, writes at level error
// "Worker Links <rendering of link> <error text>" (render.h), with every
// secret of the entry that is still in it replaced by "***" (secrets.h), and the run
// counts as failed. Writes nothing otherwise. The job's name, for the
// scheduler's warning lines, is "Worker Links <rendering of link>". Runs
// may be under way on several loops at once.
platform::cron::Job LinkJob(appconfig::Link link, bool debug, LinkWorker worker);

// The same for a call-statistics job, with the kind name "CallStats".
platform::cron::Job CallStatJob(appconfig::CallStat stat, bool debug, CallStatWorker worker);

// The kinds of job as the service's metrics label them, by position.
inline constexpr platform::metrics::JobKind kLinkJobs = 0;
inline constexpr platform::metrics::JobKind kCallStatJobs = 1;
// The label values, in that order: "links", "callStats".
std::vector<std::string> JobKinds();

// Adds one job per entry of config.Links, then one per entry of
// config.CallStats, in list order, each on the entry's Cron expression,
// judged once (cron::Judge, at the scheduler's present time). An entry whose
// expression is rejected gets no job and nothing is written. With a
// `recorder`, every entry is counted by its verdict, and each scheduled one
// gets its series and hooks that count its runs (and its interval). The
// jobs point into `config`, which must outlive them (the process-wide
// appconfig::Config does); so must `recorder`.
void Register(platform::cron::Scheduler& scheduler,
              const appconfig::AppConfig& config, bool debug,
              const LinkWorker& link_worker,
              const CallStatWorker& call_stat_worker,
              platform::metrics::Recorder* recorder = nullptr);

}  // namespace svc

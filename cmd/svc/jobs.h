// The jobs of the service: one per configured Link and one per CallStat,
// each calling its worker and writing the run-failure line when the worker
// returns an error. The workers are parameters so that registration can be
// exercised without Prometheus or export targets.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/plan/plan.h"
#include "internal/platform/cron/scheduler.h"
#include "internal/platform/error/result.h"
#include "internal/platform/metrics/recorder.h"
#include "internal/platform/stall/watch.h"
#include "internal/status/board.h"

namespace svc {

// A worker reads the compiled entry it is given; the job keeps it alive for
// the run.
using LinkWorker = std::function<asio::awaitable<platform::Status>(const plan::Link&, bool)>;
using CallStatWorker =
    std::function<asio::awaitable<platform::Status>(const plan::CallStat&, bool)>;
// The service's workers are also told where the steps of the run are
// watched for stalls (stall/watch.h): the job names them as
// "Worker Links entry <n> (linkid <q>, site <q>)" or
// "Worker CallStats entry <n> (source <q>, site <q>)", with the entry's
// place in its list (from 0, as the status page's `index`), its Linkid or
// Source and the step's site quoted (text::Quote), and scrubs the line
// as it does its run-failure line.
using WatchedLinkWorker = std::function<asio::awaitable<platform::Status>(
    const plan::Link&, bool, const platform::stall::Watched&)>;
using WatchedCallStatWorker = std::function<asio::awaitable<platform::Status>(
    const plan::CallStat&, bool, const platform::stall::Watched&)>;

// The body of a link-status job. Each run hands `worker` the job's `link`
// and `debug`; when it returns an error, writes at level error
// "Worker Links <rendering of the record> <error text>" (render.h), through
// the entry's scrubber (plan/scrubber.h), and the run counts as failed; an
// error of kind kWithheld (a delivery held back because this instance no
// longer leads) ends the run as stopped, without a line. Writes nothing
// otherwise. The job's name, for the scheduler's warning lines, is
// "Worker Links <rendering of the record>". Runs may be under way on
// several loops at once.
platform::cron::Job LinkJob(std::shared_ptr<const plan::Link> link, bool debug, LinkWorker worker);

// The same for a call-statistics job, with the kind name "CallStats".
platform::cron::Job CallStatJob(std::shared_ptr<const plan::CallStat> stat, bool debug,
                                CallStatWorker worker);

// The kinds of job as the service's metrics label them, by position.
inline constexpr platform::metrics::JobKind kLinkJobs = 0;
inline constexpr platform::metrics::JobKind kCallStatJobs = 1;
// The label values, in that order: "links", "callStats".
std::vector<std::string> JobKinds();

// The jobs of one plan on a scheduler, and what a reload does to them.
// Entries are matched by kind and identity (plan/identity.h), and kept only
// when their records are the same too (a new password changes the record,
// not the identity): an entry that a reload keeps keeps its scheduler
// entry, so its times, its runs in flight and their bound carry on; an
// entry that goes starts no run from then on, while its runs in flight keep
// the entry they started with to their end; a new entry is planned from the
// time it is added. Not thread-safe: one caller at a time (the start, then
// the reloads one after another).
class Jobs {
 public:
  // Jobs on `scheduler` that pass `debug` to their workers; with a
  // `recorder`, counted in it; with a `board`, shown on it (each Replace
  // publishes the entries, in the file's order, and each run counts in its
  // entry's slot). `scheduler`, `recorder` and `board` must outlive the
  // runs.
  Jobs(platform::cron::Scheduler& scheduler, bool debug, LinkWorker link_worker,
       CallStatWorker call_stat_worker, platform::metrics::Recorder* recorder = nullptr,
       status::Board* board = nullptr);
  // The same with workers whose steps are watched on `watch` (may be
  // null: not watched), which must outlive the runs.
  Jobs(platform::cron::Scheduler& scheduler, bool debug, WatchedLinkWorker link_worker,
       WatchedCallStatWorker call_stat_worker, platform::metrics::Recorder* recorder,
       const platform::stall::Watch* watch, status::Board* board = nullptr);
  // The jobs stay on the scheduler.
  ~Jobs();
  Jobs(const Jobs&) = delete;
  Jobs& operator=(const Jobs&) = delete;

  struct Lists;  // the entries held, by kind

  // What Replace did, by entry.
  struct Change {
    std::size_t kept = 0;
    std::size_t removed = 0;
    std::size_t added = 0;
  };
  // Makes the jobs those of `plan.links` and `plan.call_stats` (the rest of
  // the plan is not looked at): keeps the matching ones, removes the others,
  // then adds one job per new entry in list order, links first, each on the
  // schedule of the plan's verdict. An entry whose expression is rejected
  // gets no job and nothing is written. With a recorder, every entry is
  // counted by its verdict, each scheduled one gets its series, labelled
  // with its identity, and hooks that count its runs; removed entries leave
  // the counts, and a kept entry's series carry on as they are. The jobs
  // share the plan's entries.
  Change Replace(const plan::Plan& plan);

 private:
  platform::cron::Scheduler& scheduler_;
  const bool debug_;
  const WatchedLinkWorker link_worker_;
  const WatchedCallStatWorker call_stat_worker_;
  platform::metrics::Recorder* const recorder_;
  status::Board* const board_;
  const platform::stall::Watch* const watch_;
  std::unique_ptr<Lists> held_;
};

// Adds one job per entry of plan.links, then one per entry of
// plan.call_stats, as Jobs::Replace does on a scheduler without jobs; the
// jobs share the plan's entries. `recorder` must outlive the jobs.
void Register(platform::cron::Scheduler& scheduler,
              const plan::Plan& plan, bool debug,
              const LinkWorker& link_worker,
              const CallStatWorker& call_stat_worker,
              platform::metrics::Recorder* recorder = nullptr);

}  // namespace svc

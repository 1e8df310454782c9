// Job registration: one job per configured Link, then one per CallStat.
#pragma once

#include <functional>

#include "cmd/svc/jobs.h"
#include "internal/appconfig/config.h"
#include "internal/plan/plan.h"
#include "internal/platform/cron/scheduler.h"
#include "internal/platform/metrics/recorder.h"

// What a reload does with a configuration that loaded.
struct ApplyConfig {
  // Compiles it (plan::Compile) at the scheduler's present time, with the
  // passwords learned so far.
  std::function<plan::Plan(appconfig::AppConfig)> compile;
  // Puts the plan's entries in place of the running ones (Jobs::Replace)
  // and the pools' idle ages after its schedules; with metrics, also counts
  // the exchanges with its peers by their origins.
  std::function<svc::Jobs::Change(const plan::Plan&)> apply;
};

// Compiles appconfig::Config, taking its Links and CallStats over (the rest
// of it stays), and registers the plan's jobs on `scheduler`; every run
// passes `debug` on to its worker and sends with Fetch on the process-wide
// pools. With a `recorder` (which must outlive the process's runs),
// entries, runs and every exchange of a run are counted in it, and the
// configuration counts as loaded now. Rejected expressions are skipped
// silently. Call once: what the jobs share lives until the process ends.
// Returns what a reload applies a configuration with, valid for the life of
// the process; one caller at a time. When memory runs out, writes the fatal
// line "failed to register jobs: cannot allocate memory" and exits with
// status 1.
ApplyConfig start(platform::cron::Scheduler& scheduler, bool debug,
                  platform::metrics::Recorder* recorder);

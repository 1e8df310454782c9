// Job registration: one job per configured Link, then one per CallStat.
#pragma once

#include "internal/platform/cron/scheduler.h"
#include "internal/platform/metrics/recorder.h"

// Registers the jobs of appconfig::Config on `scheduler`; every run passes
// `debug` on to its worker and sends with Fetch on the process-wide pools.
// With a `recorder` (which must outlive the process's runs), entries, runs
// and every exchange of a run are counted in it. Rejected expressions are
// skipped silently. Call once: what the jobs share lives until the process
// ends. When memory runs out, writes the fatal line "failed to register
// jobs: cannot allocate memory" and exits with status 1.
void start(platform::cron::Scheduler& scheduler, bool debug,
           platform::metrics::Recorder* recorder);

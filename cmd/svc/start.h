// Job registration: one job per configured Link, then one per CallStat.
#pragma once

#include "internal/platform/cron/scheduler.h"

// Registers the jobs of appconfig::Config on `scheduler`; every run passes
// `debug` on to its worker. Rejected expressions are skipped silently. When
// memory runs out, writes the fatal line "failed to register jobs: cannot
// allocate memory" and exits with status 1.
void start(platform::cron::Scheduler& scheduler, bool debug);

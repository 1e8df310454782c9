// Job registration: one job per configured Link, then one per CallStat.
#pragma once

#include "internal/platform/cron/scheduler.h"

// Registers the jobs of appconfig::Config on `scheduler`; every run passes
// `debug` on to its worker. Rejected expressions are skipped silently.
void start(platform::cron::Scheduler& scheduler, bool debug);

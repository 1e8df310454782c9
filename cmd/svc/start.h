// Job registration: one job per configured Link, then one per CallStat.
#pragma once

#include <functional>

#include "cmd/svc/jobs.h"
#include "internal/appconfig/config.h"
#include "internal/platform/cron/scheduler.h"
#include "internal/platform/metrics/recorder.h"

// Puts the entries of a reloaded configuration in place of the running
// ones (Jobs::Replace); with metrics, also counts the exchanges with its
// peers by their origins.
using ApplyConfig = std::function<svc::Jobs::Change(appconfig::AppConfig)>;

// Registers the jobs of appconfig::Config on `scheduler`, taking its Links
// and CallStats over (the rest of it stays); every run passes `debug` on
// to its worker and sends with Fetch on the process-wide pools. With a
// `recorder` (which must outlive the process's runs), entries, runs and
// every exchange of a run are counted in it, and the configuration counts
// as loaded now. Rejected expressions are skipped silently. Call once:
// what the jobs share lives until the process ends. Returns what a reload
// applies a configuration with, valid for the life of the process; one
// caller at a time. When memory runs out, writes the fatal line "failed to
// register jobs: cannot allocate memory" and exits with status 1.
// `leading`, when set, is the leadership gate of the scheduler's
// admission: every delivery asks it too, right before it goes out, and a
// run that finds it closed ends there unsent (sending.h).
ApplyConfig start(platform::cron::Scheduler& scheduler, bool debug,
                  platform::metrics::Recorder* recorder,
                  std::function<bool()> leading = nullptr);

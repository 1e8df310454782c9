#include "cmd/svc/start.h"

#include <new>

#include "cmd/svc/jobs.h"
#include "internal/appconfig/config.h"
#include "internal/entities/callStats/worker.h"
#include "internal/entities/links/worker.h"
#include "internal/platform/log/log.h"

void start(platform::cron::Scheduler& scheduler, bool debug) {
  // The jobs point into the configuration, which lives as long as the
  // process; what they allocate themselves may still not fit.
  try {
    svc::Register(scheduler, appconfig::Config, debug, links::Worker, callStats::Worker);
  } catch (const std::bad_alloc&) {
    platform::log::Fatal("failed to register jobs: cannot allocate memory");
  }
}

#include "cmd/svc/start.h"

#include "cmd/svc/jobs.h"
#include "internal/appconfig/config.h"
#include "internal/entities/callStats/worker.h"
#include "internal/entities/links/worker.h"

void start(platform::cron::Scheduler& scheduler, bool debug) {
  svc::Register(scheduler, appconfig::Config, debug, links::Worker, callStats::Worker);
}

// The shutdown handler.
#pragma once

#include "internal/platform/cron/scheduler.h"

// From now on SIGINT and SIGTERM no longer end the process by themselves: the
// first one logs "Application gracefully shutdown", stops `scheduler` if it is
// running, and exits with status 0 two seconds later. Returns at once.
void stop(platform::cron::Scheduler& scheduler);

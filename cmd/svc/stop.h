// The shutdown handler.
#pragma once

#include <functional>

#include "internal/platform/cron/scheduler.h"

// From now on SIGINT and SIGTERM no longer end the process by themselves: the
// first one logs "Application gracefully shutdown", tells systemd STOPPING=1
// (notify.h), stops `scheduler` if it is running, and exits with status 0 two
// seconds later; later ones change nothing. Returns at once. Call once, from the main thread, before any other
// thread exists: the signals are blocked in the calling thread and only
// threads started afterwards inherit that. `scheduler` must outlive the
// process. When the handler's thread cannot be started, logs a fatal line and
// exits with status 1. `resign`, when set, runs right after the scheduler
// stops (the leader election gives its lease back there).
void stop(platform::cron::Scheduler& scheduler, std::function<void()> resign = nullptr);

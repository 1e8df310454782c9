// Idle connections kept for as long as the schedules need them: the pools'
// idle age from the entries' schedules (platform/http/idle_age.h).
#pragma once

#include <chrono>
#include <ctime>

#include "internal/plan/plan.h"
#include "internal/platform/cron/schedule.h"
#include "internal/platform/http/pool.h"

namespace svc {

// Runs looked at for the longest gap of a schedule: enough to see the gaps
// of the usual schedules (every n seconds, minutes or hours, on working
// hours), few enough for thousands of entries at start.
inline constexpr int kGapRuns = 16;

// The longest time between two consecutive runs of `schedule` among its
// first kGapRuns runs from its run at `first`; stops early once a gap is
// `enough`. Zero when it has no run after `first`. Pure apart from the
// zone (cron::Next).
std::chrono::seconds LongestGap(const platform::cron::Schedule& schedule, std::time_t first,
                                std::chrono::seconds enough);

// Sets the idle age of `queries` from the schedules of the plan's entries
// by their Prometheus addresses, and of `deliveries` by their export
// targets' URLs (http::IdleAgeFor), each from the verdict the plan holds.
// An entry whose expression is rejected or never due, or an address that
// does not parse, counts for nothing. Called before the first run, and
// again with the plan of each reload; the pools read the age atomically.
void KeepConnectionsForSchedules(const plan::Plan& plan, platform::http::Pool& queries,
                                 platform::http::Pool& deliveries);

}  // namespace svc

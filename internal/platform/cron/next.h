// Next run time of a schedule. Pure apart from reading the process's local
// time zone (TZ, as last set up by tzset); thread-safe.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>

#include "internal/platform/cron/schedule.h"

namespace platform::cron {

// Returns the next run time of `schedule` after the reference time `after`,
// given in whole seconds (a caller with a finer clock cuts it down first).
//
// Field schedule: the earliest whole second strictly after `after` whose
// second, minute, hour and month on the local wall clock are allowed and
// whose day qualifies (when either day field is unrestricted the day must be
// in both day sets, otherwise in either). Real time is searched, so a wall
// time skipped by a clock change does not occur and a repeated one qualifies
// both times. Returns nullopt when nothing qualifies by the end of the year
// five years after the year of the first candidate.
//
// Interval schedule: `after` plus the interval.
std::optional<std::time_t> Next(const Schedule& schedule, std::time_t after);

// The same from a reference time finer than a second, cut down to its whole
// second first: "@every 90s" from 10:00:00.7 gives 10:01:30.
std::optional<std::time_t> Next(const Schedule& schedule,
                                std::chrono::system_clock::time_point after);

}  // namespace platform::cron

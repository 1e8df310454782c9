// The cron expression parser. Pure and thread-safe.
//
// Accepts the six-field form (second minute hour day-of-month month
// day-of-week), the five-field form (the same without day of week, which is
// then "*"), the descriptors "@yearly" "@annually" "@monthly" "@weekly"
// "@daily" "@midnight" "@hourly" written exactly so, and "@every <duration>".
#pragma once

#include <chrono>
#include <string_view>

#include "internal/platform/cron/schedule.h"
#include "internal/platform/error/result.h"

namespace platform::cron {

// Returns the schedule `expr` describes, or a one-line reason naming the
// offending part of the expression.
[[nodiscard]] Result<Schedule> Parse(std::string_view expr);

// Parses a duration: an optional sign, then either a lone "0" or a sequence
// of decimal numbers, each with an optional fraction and a unit ("ns", "us"
// or "µs" with the micro sign, "ms", "s", "m", "h"), such as "1h30m" or "1.5s". Returns the
// duration, or a reason when it does not parse or does not fit 64-bit
// nanoseconds.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace platform::cron

// A moment as local wall-clock time with its offset from UTC, as the log's
// "time" field and the checker's next runs show it: 2024-05-01T10:00:00+02:00.
#pragma once

#include <ctime>
#include <string>

namespace platform::text {

// How an offset of zero is written: "Z" (the log) or "+00:00" (the checker).
enum class ZeroOffset { kZ, kNumeric };

// `at` in the process's local zone (TZ as last read by tzset) as
// YYYY-MM-DDTHH:MM:SS followed by the zone's offset at that moment, +HH:MM or
// -HH:MM, or by "Z" for a zero offset when `zero` says so. Seconds of an
// offset are dropped. Thread-safe.
std::string FormatLocalTime(std::time_t at, ZeroOffset zero);

}  // namespace platform::text

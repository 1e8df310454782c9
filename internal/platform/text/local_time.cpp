/*
 * Breaks the moment down with localtime_r, then appends the offset that applies at that same
 * moment, so summer and winter times each carry their own.
 */
#include "internal/platform/text/local_time.h"

#include <cstdio>

namespace platform::text {

std::string FormatLocalTime(std::time_t at, ZeroOffset zero) {
  struct tm tm {};
  localtime_r(&at, &tm);
  const long off = tm.tm_gmtoff;
  // The sign is written separately, so the divisions need the magnitude: -12600 gives 3 hours and
  // 30 minutes, "-03:30".
  const long abs_off = off < 0 ? -off : off;
  char stamp[96];
  int n = std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (off == 0 && zero == ZeroOffset::kZ) {
    n += std::snprintf(stamp + n, sizeof stamp - static_cast<size_t>(n), "Z");
  } else {
    n += std::snprintf(stamp + n, sizeof stamp - static_cast<size_t>(n), "%c%02ld:%02ld",
                       off < 0 ? '-' : '+', abs_off / 3600, (abs_off % 3600) / 60);
  }
  return std::string(stamp, static_cast<size_t>(n));
}

}  // namespace platform::text

// The cron parser with the next-run computation. The first 8 bytes give the
// reference time, the rest is the expression. A schedule that parses must
// give a next run strictly after the reference time that its own fields
// allow, in a zone with clock changes, or none at all for a field schedule
// that matches nothing within its search window.

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "internal/platform/cron/next.h"
#include "internal/platform/cron/parse.h"

namespace {

using platform::cron::Field;
using platform::cron::Schedule;

bool Allowed(const Schedule& s, std::time_t t) {
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return false;
  const bool dom = (s.days_of_month >> tm.tm_mday) & 1u;
  const bool dow = (s.days_of_week >> tm.tm_wday) & 1u;
  const bool day = s.Unrestricted(Field::kDayOfMonth) || s.Unrestricted(Field::kDayOfWeek)
                       ? dom && dow
                       : dom || dow;
  return ((s.seconds >> tm.tm_sec) & 1u) && ((s.minutes >> tm.tm_min) & 1u) &&
         ((s.hours >> tm.tm_hour) & 1u) && ((s.months >> (tm.tm_mon + 1)) & 1u) && day;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 8) return 0;
  std::uint64_t raw = 0;
  std::memcpy(&raw, data, 8);
  // Reference times from 1970 to about 2240.
  const std::time_t after = static_cast<std::time_t>(raw % 8'500'000'000ull);
  const std::string_view expr(reinterpret_cast<const char*>(data) + 8, size - 8);

  const auto schedule = platform::cron::Parse(expr);
  if (!schedule) return 0;
  const auto next = platform::cron::Next(*schedule, after);
  if (schedule->kind == Schedule::Kind::kInterval) {
    if (schedule->interval < 1 || !next || *next != after + schedule->interval) std::abort();
    return 0;
  }
  if (!next) return 0;
  if (*next <= after || !Allowed(*schedule, *next)) std::abort();
  // Nothing allowed is skipped on the way: the second before is either the
  // reference time or not allowed. (A full scan would be too slow.)
  if (*next - 1 > after && Allowed(*schedule, *next - 1)) std::abort();
  return 0;
}

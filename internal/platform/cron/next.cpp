#include "internal/platform/cron/next.h"

#include <bit>
#include <chrono>
#include <cstdint>

namespace platform::cron {
namespace {

constexpr std::int64_t kDay = 86'400;

// Days from 1970-01-01 to the given proleptic Gregorian date (a year within
// std::chrono::year's range, +-32767).
constexpr std::int64_t DaysFromCivil(int y, unsigned m, unsigned d) {
  const std::chrono::sys_days date{std::chrono::year(y) / std::chrono::month(m) / std::chrono::day(d)};
  return date.time_since_epoch().count();
}

struct tm Local(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  return tm;
}

// Lowest set bit of `mask` at or above `from`, or -1.
int NextBit(std::uint64_t mask, int from) {
  if (from >= 64) return -1;
  mask >>= from;
  return mask == 0 ? -1 : from + std::countr_zero(mask);
}

bool Has(std::uint64_t mask, int v) { return (mask >> v) & 1u; }

bool DayQualifies(const Schedule& s, const struct tm& tm) {
  const bool in_month = Has(s.days_of_month, tm.tm_mday);
  const bool in_week = Has(s.days_of_week, tm.tm_wday);
  if (s.Unrestricted(Field::kDayOfMonth) || s.Unrestricted(Field::kDayOfWeek)) {
    return in_month && in_week;
  }
  return in_month || in_week;
}

// Whether some day can ever qualify; saves searching five years for nothing.
bool AnyDayPossible(const Schedule& s) {
  if (s.Unrestricted(Field::kDayOfMonth) || s.Unrestricted(Field::kDayOfWeek)) {
    return s.days_of_month != 0 && s.days_of_week != 0;
  }
  return s.days_of_month != 0 || s.days_of_week != 0;
}

// Moves `t` forward by `delta` seconds of wall-clock time, assuming the UTC
// offset holds. When it does not, moves only to the first second of the new
// offset instead, so the caller re-reads the clock there: after a forward
// change the wall clock may already be past the intended target, after a
// backward change it has not reached it yet, and either way nothing in
// between has been skipped. A jump spans at most a month, and zones keep
// more than a month between changes, so one change is all there is to find.
void Advance(std::time_t& t, struct tm& tm, std::int64_t delta) {
  const std::time_t target = t + delta;
  struct tm at_target = Local(target);
  if (at_target.tm_gmtoff == tm.tm_gmtoff) {
    t = target;
    tm = at_target;
    return;
  }
  std::time_t lo = t;  // reads the old offset
  std::time_t hi = target;  // reads another one
  while (hi - lo > 1) {
    const std::time_t mid = lo + (hi - lo) / 2;
    struct tm at_mid = Local(mid);
    if (at_mid.tm_gmtoff == tm.tm_gmtoff) {
      lo = mid;
    } else {
      hi = mid;
      at_target = at_mid;
    }
  }
  t = hi;
  tm = at_target;
}

}  // namespace

std::optional<std::time_t> Next(const Schedule& s, std::time_t after) {
  if (s.kind == Schedule::Kind::kInterval) return after + s.interval;
  if (s.seconds == 0 || s.minutes == 0 || s.hours == 0 || s.months == 0 ||
      !AnyDayPossible(s)) {
    return std::nullopt;
  }

  std::time_t t = after + 1;
  struct tm tm = Local(t);
  const int last_year = tm.tm_year + 5;
  while (tm.tm_year <= last_year) {
    const int year = tm.tm_year + 1900;
    const int month = tm.tm_mon + 1;
    const std::int64_t day = DaysFromCivil(year, static_cast<unsigned>(month),
                                           static_cast<unsigned>(tm.tm_mday));
    const std::int64_t now =
        day * kDay + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
    std::int64_t next;  // the next wall-clock time worth reading

    if (!Has(s.months, month)) {
      int m = NextBit(s.months, month + 1);
      int y = year;
      if (m < 0 || m > 12) {
        m = NextBit(s.months, 1);
        ++y;
      }
      next = DaysFromCivil(y, static_cast<unsigned>(m), 1) * kDay;
    } else if (!DayQualifies(s, tm)) {
      next = (day + 1) * kDay;
    } else if (!Has(s.hours, tm.tm_hour)) {
      const int h = NextBit(s.hours, tm.tm_hour + 1);
      next = h < 0 || h > 23 ? (day + 1) * kDay : day * kDay + h * 3600;
    } else if (!Has(s.minutes, tm.tm_min)) {
      const int m = NextBit(s.minutes, tm.tm_min + 1);
      next = day * kDay + tm.tm_hour * 3600 +
             (m < 0 || m > 59 ? 3600 : m * 60);
    } else if (!Has(s.seconds, tm.tm_sec)) {
      const int sec = NextBit(s.seconds, tm.tm_sec + 1);
      next = now - tm.tm_sec + (sec < 0 || sec > 59 ? 60 : sec);
    } else {
      return t;
    }
    // Always at least one second, so that even a clock reading the same wall
    // time twice (a leap second) moves the search on.
    Advance(t, tm, next > now ? next - now : 1);
  }
  return std::nullopt;
}

std::optional<std::time_t> Next(const Schedule& s,
                                std::chrono::system_clock::time_point after) {
  return Next(s, std::chrono::floor<std::chrono::seconds>(after)
                     .time_since_epoch()
                     .count());
}

}  // namespace platform::cron

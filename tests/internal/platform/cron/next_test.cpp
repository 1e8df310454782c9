#include "internal/platform/cron/next.h"
#include "internal/platform/cron/verdict.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/cron/parse.h"
#include "tests/support/status.h"
#include "tests/support/zone.h"

using testsupport::IsOk;

namespace platform::cron {
namespace {

using testsupport::ZoneTest;

// "2024-10-27T02:30:00+01:00": the offset picks the instant even where the
// wall time occurs twice.
std::time_t At(std::string_view text) {
  int y, mo, d, h, mi, s, oh, om;
  char sign;
  const std::string t(text);
  if (std::sscanf(t.c_str(), "%d-%d-%dT%d:%d:%d%c%d:%d", &y, &mo, &d, &h, &mi,
                  &s, &sign, &oh, &om) != 9) {
    ADD_FAILURE() << "bad time " << text;
    return 0;
  }
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  const long offset = (sign == '-' ? -1 : 1) * (oh * 3600L + om * 60L);
  return timegm(&tm) - offset;
}

// The local wall time of `t` with its offset, in At's form.
std::string Local(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec, tm.tm_gmtoff < 0 ? '-' : '+', off / 3600,
                off % 3600 / 60);
  return buf;
}

struct Case {
  std::string_view zone, expr, after, want;  // empty `want`: no next time
};

constexpr Case kCases[] = {
    // Steps, five fields, strictly after.
    {"UTC", "*/10 * * * * *", "2024-05-01T10:00:07+00:00", "2024-05-01T10:00:10+00:00"},
    {"UTC", "*/10 * * * * *", "2024-05-01T10:00:10+00:00", "2024-05-01T10:00:20+00:00"},
    {"UTC", "*/10 * * * * *", "2024-05-01T10:59:50+00:00", "2024-05-01T11:00:00+00:00"},
    {"UTC", "*/5 * * * *", "2024-05-01T10:00:07+00:00", "2024-05-01T10:00:10+00:00"},
    {"UTC", "0 */5 * * *", "2024-05-01T10:00:07+00:00", "2024-05-01T10:05:00+00:00"},
    {"UTC", "30 59 23 31 12 *", "2024-05-01T10:00:00+00:00", "2024-12-31T23:59:30+00:00"},
    {"UTC", "@yearly", "2024-12-31T23:59:59+00:00", "2025-01-01T00:00:00+00:00"},
    {"UTC", "@weekly", "2024-05-01T10:00:00+00:00", "2024-05-05T00:00:00+00:00"},
    // Weekdays; 2024-05-03 is a Friday.
    {"UTC", "0 0 9 * * MON-FRI", "2024-05-03T09:00:00+00:00", "2024-05-06T09:00:00+00:00"},
    {"UTC", "0 0 9 * * MON-FRI", "2024-05-03T08:59:59+00:00", "2024-05-03T09:00:00+00:00"},
    // Day rule: a marked day field means both sets, otherwise either.
    {"UTC", "0 0 0 * * mon", "2024-05-01T00:00:00+00:00", "2024-05-06T00:00:00+00:00"},
    {"UTC", "0 0 0 1 * mon", "2024-05-01T00:00:00+00:00", "2024-05-06T00:00:00+00:00"},
    {"UTC", "0 0 0 1 * mon", "2024-05-27T00:00:00+00:00", "2024-06-01T00:00:00+00:00"},
    {"UTC", "0 0 0 */2 * mon", "2024-05-01T00:00:00+00:00", "2024-05-13T00:00:00+00:00"},
    {"UTC", "0 0 0 */2 * mon", "2024-05-13T00:00:00+00:00", "2024-05-27T00:00:00+00:00"},
    {"UTC", "0 0 0 1 * *", "2024-01-31T12:00:00+00:00", "2024-02-01T00:00:00+00:00"},
    // Rare days and the five-year window: a search beginning in 2033 may
    // go on to the end of 2038, one beginning in 2032 stops at 2037.
    {"UTC", "0 0 0 29 2 *", "2025-01-01T00:00:00+00:00", "2028-02-29T00:00:00+00:00"},
    {"UTC", "0 0 0 30 2 *", "2024-01-01T00:00:00+00:00", ""},
    {"UTC", "0 0 0 */28 2 mon", "2027-01-01T00:00:00+00:00", "2027-02-01T00:00:00+00:00"},
    {"UTC", "0 0 0 */28 2 mon", "2032-12-31T23:59:59+00:00", "2038-02-01T00:00:00+00:00"},
    {"UTC", "0 0 0 */28 2 mon", "2032-12-31T23:59:58+00:00", ""},
    {"UTC", ", * * * * *", "2024-01-01T00:00:00+00:00", ""},
    // Interval schedules.
    {"UTC", "@every 90s", "2024-05-01T10:00:00+00:00", "2024-05-01T10:01:30+00:00"},
    {"UTC", "@every 90s", "2024-05-01T10:01:30+00:00", "2024-05-01T10:03:00+00:00"},
    {"UTC", "@every 500ms", "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:01+00:00"},

    // Berlin, 2024: 02:00 CET becomes 03:00 CEST on 31 March; 03:00 CEST
    // becomes 02:00 CET on 27 October.
    {"Europe/Berlin", "0 30 2 * * *", "2024-03-30T02:30:00+01:00", "2024-04-01T02:30:00+02:00"},
    {"Europe/Berlin", "0 0 2 * * *", "2024-03-31T00:00:00+01:00", "2024-04-01T02:00:00+02:00"},
    {"Europe/Berlin", "0 0 3 * * *", "2024-03-31T00:00:00+01:00", "2024-03-31T03:00:00+02:00"},
    {"Europe/Berlin", "@hourly", "2024-03-31T01:30:00+01:00", "2024-03-31T03:00:00+02:00"},
    {"Europe/Berlin", "@daily", "2024-03-30T12:00:00+01:00", "2024-03-31T00:00:00+01:00"},
    {"Europe/Berlin", "0 30 2 * * *", "2024-10-27T00:00:00+02:00", "2024-10-27T02:30:00+02:00"},
    {"Europe/Berlin", "0 30 2 * * *", "2024-10-27T02:30:00+02:00", "2024-10-27T02:30:00+01:00"},
    {"Europe/Berlin", "0 30 2 * * *", "2024-10-27T02:30:00+01:00", "2024-10-28T02:30:00+01:00"},
    // The second pass reads an earlier wall time than the reference.
    {"Europe/Berlin", "0 15 * * * *", "2024-10-27T02:20:00+02:00", "2024-10-27T02:15:00+01:00"},
    {"Europe/Berlin", "*/20 * * * * *", "2024-10-27T02:59:50+02:00", "2024-10-27T02:00:00+01:00"},
    {"Europe/Berlin", "0 0 3 * * *", "2024-10-27T00:00:00+02:00", "2024-10-27T03:00:00+01:00"},
    {"Europe/Berlin", "0 0 0 30 2 *", "2024-01-01T00:00:00+01:00", ""},

    // New York, 2024: 02:00 EST becomes 03:00 EDT on 10 March; 02:00 EDT
    // becomes 01:00 EST on 3 November.
    {"America/New_York", "0 30 2 * * *", "2024-03-09T03:00:00-05:00", "2024-03-11T02:30:00-04:00"},
    {"America/New_York", "0 0 3 * * *", "2024-03-10T00:00:00-05:00", "2024-03-10T03:00:00-04:00"},
    {"America/New_York", "0 0 9 * * MON-FRI", "2024-03-08T09:00:00-05:00", "2024-03-11T09:00:00-04:00"},
    {"America/New_York", "0 30 1 * * *", "2024-11-03T00:00:00-04:00", "2024-11-03T01:30:00-04:00"},
    {"America/New_York", "0 30 1 * * *", "2024-11-03T01:30:00-04:00", "2024-11-03T01:30:00-05:00"},
    {"America/New_York", "0 30 1 * * *", "2024-11-03T01:30:00-05:00", "2024-11-04T01:30:00-05:00"},

    // Sydney, 2024: 03:00 AEDT becomes 02:00 AEST on 7 April; 02:00 AEST
    // becomes 03:00 AEDT on 6 October.
    {"Australia/Sydney", "0 30 2 * * *", "2024-04-07T00:00:00+11:00", "2024-04-07T02:30:00+11:00"},
    {"Australia/Sydney", "0 30 2 * * *", "2024-04-07T02:30:00+11:00", "2024-04-07T02:30:00+10:00"},
    {"Australia/Sydney", "0 30 2 * * *", "2024-10-05T03:00:00+10:00", "2024-10-07T02:30:00+11:00"},
    {"Australia/Sydney", "@monthly", "2024-12-15T00:00:00+11:00", "2025-01-01T00:00:00+11:00"},

    // Kolkata: a half-hour offset and no clock changes.
    {"Asia/Kolkata", "0 0 0 * * *", "2024-05-01T23:59:59+05:30", "2024-05-02T00:00:00+05:30"},
    {"Asia/Kolkata", "0 */15 * * * *", "2024-05-01T10:07:00+05:30", "2024-05-01T10:15:00+05:30"},
    {"Asia/Kolkata", "@hourly", "2024-05-01T10:00:00+05:30", "2024-05-01T11:00:00+05:30"},

    // Lord Howe moves its clock by half an hour: 02:00 becomes 02:30 on
    // 6 October 2024, so the change falls inside an hour.
    {"Australia/Lord_Howe", "0 15 2 * * *", "2024-10-05T03:00:00+10:30", "2024-10-07T02:15:00+11:00"},
    {"Australia/Lord_Howe", "0 45 2 * * *", "2024-10-05T03:00:00+10:30", "2024-10-06T02:45:00+11:00"},
    // A jump across a forward change must not overshoot what follows it.
    {"Australia/Lord_Howe", "0 0 3 * * *", "2024-10-06T00:00:00+10:30", "2024-10-06T03:00:00+11:00"},
    {"Australia/Lord_Howe", "0 40 2 * * *", "2024-10-06T00:00:00+10:30", "2024-10-06T02:40:00+11:00"},
};

TEST_F(ZoneTest, NextRunTable) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " \"" + std::string(c.expr) + "\" after " +
                 std::string(c.after));
    UseZone(c.zone);
    const Result<Schedule> s = Parse(c.expr);
    ASSERT_TRUE(IsOk(s));
    const std::optional<std::time_t> got = Next(*s, At(c.after));
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << Local(*got);
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(Local(*got), c.want);
    }
  }
}

// The search walks real time: in a zone with clock changes, a run every
// second hits every second of the repeated hour twice and none of the
// skipped hour.
TEST_F(ZoneTest, EverySecondWalksRealTimeAcrossClockChanges) {
  UseZone("Europe/Berlin");
  const Schedule every_second = *Parse("* * * * * *");
  for (std::string_view from : {"2024-03-31T01:00:00+01:00", "2024-10-27T01:00:00+02:00"}) {
    SCOPED_TRACE(from);
    std::time_t t = At(from);
    for (int i = 0; i < 3 * 3600; ++i) {
      const std::optional<std::time_t> next = Next(every_second, t);
      ASSERT_TRUE(next.has_value());
      ASSERT_EQ(*next, t + 1) << Local(t);
      t = *next;
    }
  }
}

// Whether the wall clock at `t` matches `s`, read the slow, obvious way.
bool Matches(const Schedule& s, std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  auto has = [](std::uint64_t bits, int v) { return ((bits >> v) & 1) != 0; };
  const bool dom = has(s.days_of_month, tm.tm_mday);
  const bool dow = has(s.days_of_week, tm.tm_wday);
  const bool day = s.Unrestricted(Field::kDayOfMonth) || s.Unrestricted(Field::kDayOfWeek)
                       ? dom && dow
                       : dom || dow;
  return day && has(s.seconds, tm.tm_sec) && has(s.minutes, tm.tm_min) &&
         has(s.hours, tm.tm_hour) && has(s.months, tm.tm_mon + 1);
}

// Around clock changes, the skipping search finds what a second-by-second
// walk through the next day finds.
TEST_F(ZoneTest, AgreesWithSecondBySecondSearchAroundClockChanges) {
  struct Change {
    std::string_view zone, before;  // shortly before a change
  };
  constexpr Change kChanges[] = {
      {"Europe/Berlin", "2024-03-31T01:40:00+01:00"},
      {"Europe/Berlin", "2024-10-27T02:40:00+02:00"},
      {"America/New_York", "2024-11-03T01:10:00-04:00"},
      {"Australia/Lord_Howe", "2024-10-06T01:50:00+10:30"},
      {"Australia/Lord_Howe", "2024-04-07T01:50:00+11:00"},
  };
  constexpr std::string_view kExprs[] = {
      "0 0 * * * *",   "0 30 2 * * *",   "15 */7 * * * *", "0 0,15,30,45 1-3 * * *",
      "*/20 45 * * * *", "0 0 3 * * *", "59 59 1 * * *",  "0 10-20 2 * * sun",
  };
  for (const Change& c : kChanges) {
    UseZone(c.zone);
    for (std::string_view expr : kExprs) {
      SCOPED_TRACE(std::string(c.zone) + " \"" + std::string(expr) + "\" after " +
                   std::string(c.before));
      const Schedule s = *Parse(expr);
      const std::time_t after = At(c.before);
      std::optional<std::time_t> want;
      for (std::time_t t = after + 1; t <= after + 86'400 && !want; ++t) {
        if (Matches(s, t)) want = t;
      }
      const std::optional<std::time_t> got = Next(s, after);
      if (want) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(Local(*got), Local(*want));
      } else {
        EXPECT_TRUE(!got || *got > after + 86'400) << Local(*got);
      }
    }
  }
}

TEST_F(ZoneTest, FractionalReferenceIsCutToItsSecond) {
  UseZone("UTC");
  const auto at = std::chrono::system_clock::from_time_t(At("2024-05-01T10:00:00+00:00")) +
                  std::chrono::milliseconds(700);
  const std::optional<std::time_t> every = Next(*Parse("@every 90s"), at);
  ASSERT_TRUE(every.has_value());
  EXPECT_EQ(Local(*every), "2024-05-01T10:01:30+00:00");
  const std::optional<std::time_t> fields = Next(*Parse("* * * * * *"), at);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(Local(*fields), "2024-05-01T10:00:01+00:00");
}

// The verdict on an expression, judged once per entry: what the scheduler
// runs, what the metrics count and what the checker reports.
TEST_F(ZoneTest, JudgeGivesTheVerdictTheFirstDueTimeAndTheInterval) {
  UseZone("UTC");
  struct Case {
    std::string_view expr;
    std::string_view now;
    Verdict::Kind kind;
    std::string_view first;  // empty: none
    std::optional<std::chrono::seconds> interval;
    std::string_view reason;
  };
  using K = Verdict::Kind;
  using std::chrono::hours;
  using std::chrono::seconds;
  const Case cases[] = {
      {"* * * * * *", "2024-05-01T10:00:00+00:00", K::kScheduled, "2024-05-01T10:00:01+00:00",
       seconds(1), ""},
      // Wednesday: Thursday, then Friday.
      {"0 0 9 * * MON-FRI", "2024-05-01T10:00:00+00:00", K::kScheduled,
       "2024-05-02T09:00:00+00:00", hours(24), ""},
      // Thursday: Friday, then Monday.
      {"0 0 9 * * MON-FRI", "2024-05-02T10:00:00+00:00", K::kScheduled,
       "2024-05-03T09:00:00+00:00", hours(72), ""},
      {"@yearly", "2024-05-01T10:00:00+00:00", K::kScheduled, "2025-01-01T00:00:00+00:00",
       hours(365 * 24), ""},
      {"@every 90s", "2024-05-01T10:00:00+00:00", K::kScheduled, "2024-05-01T10:01:30+00:00",
       seconds(90), ""},
      {"0 0 0 30 2 *", "2024-05-01T10:00:00+00:00", K::kNever, "", std::nullopt, ""},
      {"60 * * * * *", "2024-05-01T10:00:00+00:00", K::kRejected, "", std::nullopt,
       "second field: value 60 outside 0-59 in \"60\""},
      {"@Daily", "2024-05-01T10:00:00+00:00", K::kRejected, "", std::nullopt,
       "unknown descriptor: \"@Daily\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " at " + std::string(c.now));
    const Verdict v = Judge(c.expr, std::chrono::system_clock::from_time_t(At(c.now)));
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.first ? Local(*v.first) : "", c.first);
    EXPECT_EQ(v.interval, c.interval);
    EXPECT_EQ(v.reason, c.reason);
    if (c.kind != K::kRejected) {
      EXPECT_EQ(v.schedule, *Parse(c.expr));
    }
  }
}

}  // namespace
}  // namespace platform::cron

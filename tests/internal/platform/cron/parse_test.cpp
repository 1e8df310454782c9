#include "internal/platform/cron/parse.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include "tests/support/status.h"

using testsupport::IsOk;

namespace platform::cron {
namespace {

// One field as its values, runs compressed ("0-59"), with a trailing "*"
// when the field carries the unrestricted mark.
std::string DescribeField(std::uint64_t bits, int min, int max, bool unrestricted) {
  std::string out;
  for (int v = min; v <= max; ++v) {
    // Bit v stands for the value v itself, not for v - min, so day 1 of the month is bit 1. Bits
    // outside min to max are not reported.
    if (!((bits >> v) & 1)) continue;
    // The run is extended while the next bit is set. For 1-5 in a field of 0-6, v is 1 and end
    // moves to 5, giving "1-5"; the check against max keeps the run inside the field.
    int end = v;
    while (end < max && ((bits >> (end + 1)) & 1)) ++end;
    if (!out.empty()) out += ",";
    out += std::to_string(v);
    if (end > v) out += "-" + std::to_string(end);
    // The loop's own increment then moves on to the first value after the run, so no value is
    // printed twice.
    v = end;
  }
  if (out.empty()) out = "none";
  // The mark is kept apart from the bits: "*" and "sun-sat" set the same seven weekdays but read
  // "0-6*" and "0-6". The day rule depends on this mark, so comparing bits alone would miss a
  // difference that changes run times.
  if (unrestricted) out += "*";
  return out;
}

// The six fields of a field schedule, space separated.
std::string Describe(const Schedule& s) {
  return DescribeField(s.seconds, 0, 59, s.Unrestricted(Field::kSecond)) + " " +
         DescribeField(s.minutes, 0, 59, s.Unrestricted(Field::kMinute)) + " " +
         DescribeField(s.hours, 0, 23, s.Unrestricted(Field::kHour)) + " " +
         DescribeField(s.days_of_month, 1, 31, s.Unrestricted(Field::kDayOfMonth)) + " " +
         DescribeField(s.months, 1, 12, s.Unrestricted(Field::kMonth)) + " " +
         DescribeField(s.days_of_week, 0, 6, s.Unrestricted(Field::kDayOfWeek));
}

TEST(Parse, AcceptedFieldExpressions) {
  struct Case {
    std::string_view expr, want;
  };
  // Names match in any letter case, "?" acts like "*", and empty items between commas are skipped.
  // A step counts from the start of its range, not from zero: "5/15" gives 5, 20, 35, 50, and
  // "jan/3" gives months 1, 4, 7, 10.
  constexpr Case kCases[] = {
      {"*/10 * * * * *", "0,10,20,30,40,50* 0-59* 0-23* 1-31* 1-12* 0-6*"},
      // Five fields: the first is still the second, day of week is "*".
      {"*/5 * * * *", "0,5,10,15,20,25,30,35,40,45,50,55* 0-59* 0-23* 1-31* 1-12* 0-6*"},
      {"0 */5 * * *", "0 0,5,10,15,20,25,30,35,40,45,50,55* 0-23* 1-31* 1-12* 0-6*"},
      {"0 0 9 * * MON-FRI", "0 0 9 1-31* 1-12* 1-5"},
      {"0 0 0 1 jAn,DeC sUn", "0 0 0 1 1,12 0"},
      {"0 0 0 * feb-Apr sat", "0 0 0 1-31* 2-4 6"},
      {"0 0 0 ? * mon", "0 0 0 1-31* 1-12* 1"},
      // A stepped "*" keeps the mark.
      {"0 0 0 */2 * mon", "0 0 0 1,3,5,7,9,11,13,15,17,19,21,23,25,27,29,31* 1-12* 1"},
      // A single value with a step runs up to the field's maximum.
      {"5/15 * * * * *", "5,20,35,50 0-59* 0-23* 1-31* 1-12* 0-6*"},
      {"0 0 0 1 jan/3 *", "0 0 0 1 1,4,7,10 0-6*"},
      {"10-40/10 1-3 * * * *", "10,20,30,40 1-3 0-23* 1-31* 1-12* 0-6*"},
      {"59 59 23 31 12 6", "59 59 23 31 12 6"},
      {"0 0 0 * * sun-sat", "0 0 0 1-31* 1-12* 0-6"},
      {"1,,3, 0 0 * * *", "1,3 0 0 1-31* 1-12* 0-6*"},
      // A field of nothing but commas allows nothing; it parses, never runs.
      {", 0 0 * * *", "none 0 0 1-31* 1-12* 0-6*"},
      {" \t0  0\t0 * * *\n", "0 0 0 1-31* 1-12* 0-6*"},
      {"0 0 0 30 2 *", "0 0 0 30 2 0-6*"},
      {"+7 0 0 * * *", "7 0 0 1-31* 1-12* 0-6*"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    const Result<Schedule> s = Parse(c.expr);
    ASSERT_TRUE(IsOk(s));
    // Describe prints the field sets without looking at the kind, so the kind needs its own check.
    EXPECT_EQ(s->kind, Schedule::Kind::kFields);
    EXPECT_EQ(Describe(*s), c.want);
  }
}

TEST(Parse, DescriptorsAreTheirFieldForms) {
  struct Case {
    std::string_view descriptor, fields;
  };
  constexpr Case kCases[] = {
      {"@yearly", "0 0 0 1 1 *"},   {"@annually", "0 0 0 1 1 *"},
      {"@monthly", "0 0 0 1 * *"},  {"@weekly", "0 0 0 * * 0"},
      {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
      {"@hourly", "0 0 * * * *"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.descriptor);
    const Result<Schedule> got = Parse(c.descriptor);
    ASSERT_TRUE(IsOk(got));
    // Both sides come from Parse, so this shows that the two spellings agree, not which values
    // they hold.
    EXPECT_EQ(*got, *Parse(c.fields));
  }
}

TEST(Parse, EveryGivesWholeSecondsAtLeastOne) {
  struct Case {
    std::string_view expr;
    std::int64_t interval;
    // Tells a duration written as zero or negative from a short positive one, as both end up with
    // an interval of 1.
    bool not_positive = false;
  };
  // The fraction of a second is cut, not rounded, and the result is then raised to at least 1:
  // 1m59.999s gives 119, and 500ms gives 0 and then 1. The largest case, 2562047 hours, is
  // 9223369200 seconds, the most whole hours that fit in 64-bit nanoseconds; LL keeps the product
  // from overflowing a 32-bit int.
  constexpr Case kCases[] = {
      {"@every 90s", 90},         {"@every 1h30m", 5400},
      {"@every 1.5h", 5400},      {"@every 1m59.999s", 119},
      {"@every 1.9s", 1},         {"@every 500ms", 1},
      {"@every 0", 1, true},      {"@every -5m", 1, true},
      {"@every 0s", 1, true},     {"@every -0s", 1, true},
      {"@every 1ns", 1},
      {"@every +2m", 120},        {"@every 3\xc2\xb5s", 1},
      {"@every .5m", 30},         {"@every 2h0m0s", 7200},
      {"@every 2562047h", 2562047LL * 3600},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    const Result<Schedule> s = Parse(c.expr);
    ASSERT_TRUE(IsOk(s));
    EXPECT_EQ(s->kind, Schedule::Kind::kInterval);
    EXPECT_EQ(s->interval, c.interval);
    EXPECT_EQ(s->not_positive, c.not_positive);
  }
}

TEST(Parse, RejectionsCarryTheirReason) {
  struct Case {
    std::string_view expr, reason;
  };
  constexpr Case kCases[] = {
      {"", "empty expression"},
      {" \t ", "empty expression"},
      {"* * * *", "expected 5 or 6 fields, found 4: \"* * * *\""},
      {"* * * * * * *", "expected 5 or 6 fields, found 7: \"* * * * * * *\""},
      {"0 0 0 * * 7", "day of week field: value 7 outside 0-6 in \"7\""},
      {"60 * * * * *", "second field: value 60 outside 0-59 in \"60\""},
      {"0 60 * * * *", "minute field: value 60 outside 0-59 in \"60\""},
      {"0 0 24 * * *", "hour field: value 24 outside 0-23 in \"24\""},
      {"0 0 0 0 * *", "day of month field: value 0 outside 1-31 in \"0\""},
      {"0 0 0 32 * *", "day of month field: value 32 outside 1-31 in \"32\""},
      {"0 0 0 * 13 *", "month field: value 13 outside 1-12 in \"13\""},
      {"0 0 0 * 0 *", "month field: value 0 outside 1-12 in \"0\""},
      {"99999999999 * * * * *", "second field: value"},
      {"5-1 * * * * *", "second field: range start after its end in \"5-1\""},
      {"0 0 0 * * fri-mon", "day of week field: range start after its end in \"fri-mon\""},
      {"1/0 * * * * *", "second field: step must be positive in \"1/0\""},
      {"*/-2 * * * * *", "second field: step must be positive in \"*/-2\""},
      {"*/ * * * * *", "second field: step is not a number in \"*/\""},
      {"1/2/3 * * * * *", "second field: more than one \"/\" in \"1/2/3\""},
      {"1-2-3 * * * * *", "second field: more than one \"-\" in \"1-2-3\""},
      {"x * * * * *", "second field: not a number or name: \"x\""},
      {"-1 * * * * *", "second field: not a number or name: \"\""},
      {"0 0 0 * * monday", "day of week field: not a number or name: \"monday\""},
      {"0 0 0 * jan sun-xyz", "day of week field: not a number or name: \"xyz\""},
      {"0 0 0 * * jan", "day of week field: not a number or name: \"jan\""},
      {"0 0 0 jan * *", "day of month field: not a number or name: \"jan\""},
      {"0 0 0 L * *", "day of month field: not a number or name: \"L\""},
      {"0 0 0 * * 1#2", "day of week field: not a number or name: \"1#2\""},
      {"TZ=UTC 0 0 * * *", "second field: not a number or name: \"TZ=UTC\""},
      {"0 0 0 1 1 * 2030", "expected 5 or 6 fields, found 7"},
      {"@Daily", "unknown descriptor: \"@Daily\""},
      {"@daily ", "unknown descriptor: \"@daily \""},
      {"@reboot", "unknown descriptor: \"@reboot\""},
      {"@every", "unknown descriptor: \"@every\""},
      // Descriptors only count when "@" comes first.
      {" @daily", "expected 5 or 6 fields, found 1: \" @daily\""},
      {"@every 1h ", "invalid duration \"1h \""},
      {"@every  1h", "invalid duration \" 1h\""},
      {"@every ", "invalid duration \"\""},
      {"@every 1", "invalid duration \"1\""},
      {"@every 00", "invalid duration \"00\""},
      {"@every 1d", "invalid duration \"1d\""},
      {"@every .s", "invalid duration \".s\""},
      {"@every 1h-30m", "invalid duration \"1h-30m\""},
      {"@every 9999999999h", "invalid duration \"9999999999h\""},
      // A reason quotes what it names as every message quotes a value:
      // quotes, backslashes and controls escaped, so the reason stays one
      // unambiguous line.
      {"0 0 0 * * \"mon\"", "day of week field: not a number or name: \"\\\"mon\\\"\""},
      {"@da\\ily", "unknown descriptor: \"@da\\\\ily\""},
      {"*\t*\t*\t*", "expected 5 or 6 fields, found 4: \"*\\t*\\t*\\t*\""},
      {"@every 1h\n", "invalid duration \"1h\\n\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    const Result<Schedule> s = Parse(c.expr);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().text.starts_with(c.reason)) << s.error().text;
  }
}

TEST(ParseDuration, ExactNanoseconds) {
  struct Case {
    std::string_view text;
    std::int64_t nanos;
  };
  // Digits below a nanosecond are dropped, so 0.0000000019s is 1. Units add up: 3ms2us is 3000000
  // + 2000. The last two entries are the limits of a signed 64-bit count; the lowest is written as
  // a subtraction because its digits without the sign do not fit that type.
  constexpr Case kCases[] = {
      {"1h30m", 5'400'000'000'000},
      {"1.5\xc2\xb5s", 1'500},
      {"1.5us", 1'500},
      {"-1.5h", -5'400'000'000'000},
      {"1ns", 1},
      {"0.000000001s", 1},
      {"0.0000000019s", 1},
      {"3ms2us", 3'002'000},
      {"-0", 0},
      {"9223372036854775807ns", 9'223'372'036'854'775'807},
      {"-9223372036854775808ns", -9'223'372'036'854'775'807 - 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const auto d = ParseDuration(c.text);
    ASSERT_TRUE(IsOk(d));
    EXPECT_EQ(d->count(), c.nanos);
  }
  // The first two lie just beyond the range: one nanosecond above the maximum, and the first whole
  // hour that no longer fits. The others lack a number or a unit, or use an exponent.
  for (std::string_view bad : {"9223372036854775808ns", "2562048h", "+", "s", "1.5", "1e3s"}) {
    SCOPED_TRACE(bad);
    const auto d = ParseDuration(bad);
    ASSERT_FALSE(d.has_value());
    // The error quotes the whole input, not the part that failed, and is compared in full.
    EXPECT_EQ(d.error().text, "invalid duration \"" + std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace platform::cron

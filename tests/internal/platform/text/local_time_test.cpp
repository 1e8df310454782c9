#include "internal/platform/text/local_time.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <string_view>

#include "tests/support/zone.h"

namespace platform::text {
namespace {

using LocalTime = testsupport::ZoneTest;

constexpr std::time_t kMay1At0800Utc = 1714550400;   // 2024-05-01T08:00:00Z
constexpr std::time_t kJan15At1200Utc = 1705320000;  // 2024-01-15T12:00:00Z
constexpr std::time_t kMar31At0059Utc = 1711846740;  // 2024-03-31T00:59:00Z

TEST_F(LocalTime, OffsetAndZeroOffset) {
  struct Case {
    const char* zone;
    std::time_t at;
    std::string_view with_z, numeric;
  };
  const Case kCases[] = {
      {"UTC", kMay1At0800Utc, "2024-05-01T08:00:00Z", "2024-05-01T08:00:00+00:00"},
      {"Europe/Berlin", kMay1At0800Utc, "2024-05-01T10:00:00+02:00", "2024-05-01T10:00:00+02:00"},
      {"Europe/Berlin", kJan15At1200Utc, "2024-01-15T13:00:00+01:00", "2024-01-15T13:00:00+01:00"},
      // The second before Berlin's clocks go forward, and one hour later.
      {"Europe/Berlin", kMar31At0059Utc + 59, "2024-03-31T01:59:59+01:00",
       "2024-03-31T01:59:59+01:00"},
      {"Europe/Berlin", kMar31At0059Utc + 60, "2024-03-31T03:00:00+02:00",
       "2024-03-31T03:00:00+02:00"},
      // West of UTC the local date is still the day before.
      {"America/New_York", kMay1At0800Utc - 6 * 3600, "2024-04-30T22:00:00-04:00",
       "2024-04-30T22:00:00-04:00"},
      {"Asia/Kathmandu", kJan15At1200Utc, "2024-01-15T17:45:00+05:45", "2024-01-15T17:45:00+05:45"},
      // The minutes of a negative offset carry no sign of their own.
      {"America/St_Johns", kJan15At1200Utc, "2024-01-15T08:30:00-03:30",
       "2024-01-15T08:30:00-03:30"},
      // A zone whose offset is zero only in winter.
      {"Europe/London", kJan15At1200Utc, "2024-01-15T12:00:00Z", "2024-01-15T12:00:00+00:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.numeric));
    UseZone(c.zone);
    EXPECT_EQ(FormatLocalTime(c.at, ZeroOffset::kZ), c.with_z);
    EXPECT_EQ(FormatLocalTime(c.at, ZeroOffset::kNumeric), c.numeric);
  }
}

}  // namespace
}  // namespace platform::text

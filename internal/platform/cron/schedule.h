// A parsed cron schedule: either six sets of allowed wall-clock values (a
// field schedule) or a fixed number of seconds between runs (an interval
// schedule). Plain data, produced by Parse and read by Next; safe to share
// between threads once built.
#pragma once

#include <cstdint>

namespace platform::cron {

// The fields of a field schedule, in expression order. Used as bit positions
// in Schedule::unrestricted.
enum class Field : std::uint8_t {
  kSecond = 0,
  kMinute,
  kHour,
  kDayOfMonth,
  kMonth,
  kDayOfWeek,
};

struct Schedule {
  enum class Kind : std::uint8_t { kFields, kInterval };
  Kind kind = Kind::kFields;

  // Field schedule: bit n set means value n is allowed.
  std::uint64_t seconds = 0;        // 0-59
  std::uint64_t minutes = 0;        // 0-59
  std::uint32_t hours = 0;          // 0-23
  std::uint32_t days_of_month = 0;  // 1-31
  std::uint16_t months = 0;         // 1-12
  std::uint8_t days_of_week = 0;    // 0-6, 0 for Sunday
  // Bit (1 << Field) set when that field was written as "*" or "?"; it
  // decides how the two day fields combine.
  std::uint8_t unrestricted = 0;

  // Interval schedule: whole seconds between runs, at least 1.
  std::int64_t interval = 0;
  // Interval schedule: the duration as written was zero or negative, and
  // runs every second like any duration under one; its author most likely
  // meant something else, which a checker can say.
  bool not_positive = false;

  bool Unrestricted(Field f) const {
    return (unrestricted >> static_cast<unsigned>(f)) & 1u;
  }
  friend bool operator==(const Schedule&, const Schedule&) = default;
};

}  // namespace platform::cron

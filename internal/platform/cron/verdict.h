// What becomes of an entry's cron expression, judged once per entry and
// shared by everything that needs to know it: the scheduler runs the
// schedule, the service's metrics count the entry by its kind, the checker
// reports it.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/cron/schedule.h"

namespace platform::cron {

struct Verdict {
  enum class Kind : std::uint8_t {
    kScheduled,  // the expression parses and has a next due time
    kRejected,   // the expression does not parse
    kNever,      // it parses, but nothing matches within the search window
  };
  Kind kind = Kind::kRejected;
  Schedule schedule;   // for kScheduled and kNever
  std::string reason;  // for kRejected: the parser's reason
  // For kScheduled: the first due time after the reference time, and the
  // time from it to the second (nullopt when there is no second).
  std::optional<std::time_t> first;
  std::optional<std::chrono::seconds> interval;
};

// Parses `expr` and looks for its next two due times after `now` (local
// time zone, as Next does). Pure apart from reading the zone; thread-safe.
[[nodiscard]] Verdict Judge(std::string_view expr, std::chrono::system_clock::time_point now);

}  // namespace platform::cron

/*
 * Parses a cron expression once and searches its schedule twice, the second search starting from
 * the first due time found.
 */
#include "internal/platform/cron/verdict.h"

#include <utility>

#include "internal/platform/cron/next.h"
#include "internal/platform/cron/parse.h"

namespace platform::cron {

Verdict Judge(std::string_view expr, std::chrono::system_clock::time_point now) {
  Verdict v;
  Result<Schedule> parsed = Parse(expr);
  // The kind is still kRejected here, its default, so only the reason needs filling in.
  if (!parsed) {
    v.reason = std::move(parsed.error().text);
    return v;
  }
  v.schedule = *parsed;
  v.first = Next(v.schedule, now);
  if (!v.first) {
    v.kind = Verdict::Kind::kNever;
    return v;
  }
  v.kind = Verdict::Kind::kScheduled;
  if (const std::optional<std::time_t> second = Next(v.schedule, *v.first)) {
    v.interval = std::chrono::seconds(*second - *v.first);
  }
  return v;
}

}  // namespace platform::cron

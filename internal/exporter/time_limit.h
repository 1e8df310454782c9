// The time limit of a delivery: the one limit every delivery has, or the
// shorter one an export target's "timeout" sets instead. The key is judged
// once, with the target's other keys (target.h), when the plan is compiled;
// the delivery and the configuration checker read that judgement. Pure and
// thread-safe.
#pragma once

#include <chrono>
#include <string>

#include "internal/appconfig/config.h"
#include "internal/platform/error/result.h"

namespace exporter {

// Not 60 seconds: a delivery may legitimately wait on a slow interface for
// hours, and without a target's timeout only this limit bounds it. A
// timeout may shorten it, never lengthen it.
inline constexpr std::chrono::seconds kDeliveryTimeLimit{60'000};

struct TimeLimit {
  // From the start of sending to the end of the answer's body, redirects
  // included; a timeout finer than a millisecond is rounded up to one.
  std::chrono::milliseconds limit;
  // What a delivery that outlasts it fails with, inside the HTTP client's
  // frame: "timed out after <timeout as written> (the target's timeout)",
  // or "timed out after 60000s (the delivery time limit)" for a target
  // without one.
  std::string cause;
};

// The time limit of each delivery to `target`. A target without a timeout
// gets kDeliveryTimeLimit. Fails, with the target's URL shown with its
// password masked, when the timeout cannot serve:
//   "timeout of export target <url>: invalid duration \"<text>\""
//   "timeout of export target <url>: \"<text>\" is not above zero"
//   "timeout of export target <url>: \"<text>\" is above 60000s, the most a
//    delivery may take"
[[nodiscard]] platform::Result<TimeLimit> DeliveryTimeLimit(const appconfig::ExportTarget& target);

}  // namespace exporter

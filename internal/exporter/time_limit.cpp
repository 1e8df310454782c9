/*
 * Turns a target's timeout text into a millisecond bound and the message for outlasting it, or
 * into the error that Exporter returns for each delivery to that target.
 */
#include "internal/exporter/time_limit.h"

#include "internal/appconfig/render.h"
#include "internal/platform/cron/parse.h"
#include "internal/platform/text/quote.h"

namespace exporter {

platform::Result<TimeLimit> DeliveryTimeLimit(const appconfig::ExportTarget& target) {
  if (target.Timeout.empty()) {
    return TimeLimit{kDeliveryTimeLimit,
                     "timed out after " + std::to_string(kDeliveryTimeLimit.count()) +
                         "s (the delivery time limit)"};
  }
  const std::string of = "timeout of export target " + appconfig::MaskUrlPassword(target.Url) + ": ";
  auto timeout = platform::cron::ParseDuration(target.Timeout);
  if (!timeout) return platform::Fail(of + timeout.error().text);
  const std::string shown = platform::text::Quote(target.Timeout);
  if (timeout->count() <= 0) return platform::Fail(of + shown + " is not above zero");
  // Compared before rounding; exactly 60,000 seconds is still accepted.
  if (*timeout > kDeliveryTimeLimit) {
    return platform::Fail(of + shown + " is above " + std::to_string(kDeliveryTimeLimit.count()) +
                          "s, the most a delivery may take");
  }
  // Rounding up keeps a tiny timeout above zero: 250 microseconds become 1 ms, where truncation
  // would give 0.
  return TimeLimit{std::chrono::ceil<std::chrono::milliseconds>(*timeout),
                   "timed out after " + target.Timeout + " (the target's timeout)"};
}

}  // namespace exporter

#include "internal/platform/http/idle_age.h"

#include <algorithm>
#include <map>

namespace platform::http {

std::chrono::seconds IdleAgeFor(std::span<const OriginUse> uses) {
  // An origin is used as often as its most frequent user uses it.
  std::map<std::string_view, std::chrono::seconds> gap_of;
  for (const OriginUse& u : uses) {
    auto [it, added] = gap_of.try_emplace(u.origin, u.gap);
    if (!added) it->second = std::min(it->second, u.gap);
  }
  std::chrono::seconds age = kDefaultIdleAge;
  for (const auto& [origin, gap] : gap_of) {
    age = std::max(age, std::min(gap, kMaxIdleAge - kIdleAgeMargin) + kIdleAgeMargin);
  }
  return age;
}

}  // namespace platform::http

#include "cmd/svc/idle.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cmd/svc/counting.h"
#include "internal/platform/cron/next.h"
#include "internal/platform/http/idle_age.h"

namespace svc {
namespace {

namespace http = platform::http;

// Notes the uses of one entry: its Prometheus address by `queries`, its
// targets by `deliveries`.
template <class Entry>
void Note(const plan::Entry<Entry>& compiled, std::vector<http::OriginUse>& queries,
          std::vector<http::OriginUse>& deliveries) {
  const platform::cron::Verdict& verdict = compiled.verdict;
  if (verdict.kind != platform::cron::Verdict::Kind::kScheduled || !verdict.first) return;
  const std::chrono::seconds gap = LongestGap(verdict.schedule, *verdict.first, http::kMaxIdleAge);
  if (gap.count() == 0) return;
  const Entry& entry = *compiled.record;
  if (std::string origin = OriginOf(entry.Prometheus); !origin.empty()) {
    queries.push_back({std::move(origin), gap});
  }
  for (const auto& target : entry.ExportTargets) {
    if (std::string origin = OriginOf(target.Url); !origin.empty()) {
      deliveries.push_back({std::move(origin), gap});
    }
  }
}

}  // namespace

std::chrono::seconds LongestGap(const platform::cron::Schedule& schedule, std::time_t first,
                                std::chrono::seconds enough) {
  std::chrono::seconds longest{0};
  std::time_t at = first;
  for (int i = 0; i < kGapRuns && longest < enough; ++i) {
    const std::optional<std::time_t> next = platform::cron::Next(schedule, at);
    if (!next) break;
    longest = std::max(longest, std::chrono::seconds(*next - at));
    at = *next;
  }
  return longest;
}

void KeepConnectionsForSchedules(const plan::Plan& plan, http::Pool& queries,
                                 http::Pool& deliveries) {
  std::vector<http::OriginUse> query_uses, delivery_uses;
  for (const auto& link : plan.links) Note(*link, query_uses, delivery_uses);
  for (const auto& stat : plan.call_stats) Note(*stat, query_uses, delivery_uses);
  queries.KeepIdleFor(http::IdleAgeFor(query_uses));
  deliveries.KeepIdleFor(http::IdleAgeFor(delivery_uses));
}

}  // namespace svc

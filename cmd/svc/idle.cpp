/*
 * Derives how long each pool keeps idle connections from the gaps between scheduled runs. For each
 * entry of the plan the longest gap is found and listed with the origins it sends to, queries and
 * deliveries apart; each list then sets the age of its pool. Gaps are cached by verdict address,
 * for one call only.
 */
#include "cmd/svc/idle.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cmd/svc/counting.h"
#include "internal/platform/cron/next.h"
#include "internal/platform/http/idle_age.h"

namespace svc {
namespace {

namespace http = platform::http;

// Notes the uses of one entry: its Prometheus address by `queries`, its
// targets by `deliveries`.
// The longest gap of each verdict, worked out once: entries that write the
// same expression share their verdict.
using Gaps = std::unordered_map<const platform::cron::Verdict*, std::chrono::seconds>;

template <class Entry>
void Note(const plan::Entry<Entry>& compiled, const platform::cron::Verdict& verdict, Gaps& gaps,
          std::vector<http::OriginUse>& queries, std::vector<http::OriginUse>& deliveries) {
  if (verdict.kind != platform::cron::Verdict::Kind::kScheduled || !verdict.first) return;
  // A new key starts at zero and is filled in on the next line; an entry sharing the verdict
  // object skips the search.
  const auto [known, added] = gaps.try_emplace(&verdict);
  if (added) known->second = LongestGap(verdict.schedule, *verdict.first, http::kMaxIdleAge);
  const std::chrono::seconds gap = known->second;
  // Zero means no later run was found, so there is no gap to bridge.
  if (gap.count() == 0) return;
  const Entry& entry = compiled.record;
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
  // Hourly runs from 9:00 to 17:00, starting at 9:00, give eight gaps of one hour and then one of
  // 16 hours, which is the result if `enough` is above one hour. The result can exceed `enough`,
  // as the gap that reaches it is returned whole.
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
  Gaps gaps;
  for (std::size_t i = 0; i < plan.links.size(); ++i) {
    // Entries and verdicts are paired by index, so both lists must have the same length and order.
    Note(*plan.links[i], *plan.link_verdicts[i], gaps, query_uses, delivery_uses);
  }
  for (std::size_t i = 0; i < plan.call_stats.size(); ++i) {
    Note(*plan.call_stats[i], *plan.call_stat_verdicts[i], gaps, query_uses, delivery_uses);
  }
  // Set even when a list is empty, so a reload always replaces the age of the earlier plan.
  queries.KeepIdleFor(http::IdleAgeFor(query_uses));
  deliveries.KeepIdleFor(http::IdleAgeFor(delivery_uses));
}

}  // namespace svc

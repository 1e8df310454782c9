#include "cmd/check/destinations.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "cmd/check/shown_url.h"
#include "internal/exporter/target.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/quote.h"

namespace check {
namespace {

using platform::yaml::Located;

std::uint32_t ItemLine(const Located* located) {
  return std::max<std::uint32_t>(located ? located->item_line() : 0, 1);
}

// Where a document for `site` goes at `target`, as the connection reads
// it: scheme, host and port as the URL parser normalises them, path and
// query as written. None for a target that is never sent to (the plan
// refused it, or it has no url).
std::optional<std::string> Place(const exporter::Target& judged, const std::string& site,
                                 std::string_view records) {
  const appconfig::ExportTarget& target = *judged.written;
  if (!judged.refusal.empty() || target.Url.empty()) return std::nullopt;
  auto url = platform::http::ParseUrl(exporter::StatisticsUrl(target.Url, site, records));
  if (!url || url->host.empty()) return std::nullopt;
  return url->Origin() + url->path + "?" + url->query;
}

// The first owner and line that sends to each destination.
class Destinations {
 public:
  // Records that `owner` (an entry, or a node), at `line`, sends to `key`;
  // returns the line of an earlier owner that does, or 0 if none (or if it
  // is this one).
  std::uint32_t Claim(const std::string& key, std::size_t owner, std::uint32_t line) {
    const auto [it, added] = first_.emplace(key, std::pair{owner, line});
    return added || it->second.first == owner ? 0 : it->second.second;
  }

 private:
  std::map<std::string, std::pair<std::size_t, std::uint32_t>> first_;
};

std::string Quote(std::string_view s) { return platform::text::Quote(s); }

constexpr std::string_view kOverwrite =
    ": the NOC keeps one document for both, so each overwrites the other";

}  // namespace

std::vector<Problem> SharedDestinations(const plan::Plan& plan, const Located& root,
                                        const std::unordered_set<std::size_t>& link_copies,
                                        const std::unordered_set<std::size_t>& stat_copies) {
  std::vector<Problem> out;
  Destinations links;
  for (std::size_t i = 0; i < plan.links.size(); ++i) {
    if (link_copies.contains(i)) continue;
    const plan::Link& compiled = *plan.links[i];
    const appconfig::Link& link = compiled.record;
    const std::uint32_t line = ItemLine(root.Item("links", i));
    for (const exporter::Target& judged : compiled.targets()) {
      const appconfig::ExportTarget& target = *judged.written;
      const auto place = Place(judged, link.Siteuuid, "links");
      if (!place) continue;
      // The link id is the record's own key within the site.
      const std::string key = std::to_string(link.Linkid.size()) + ":" + link.Linkid + *place;
      if (const std::uint32_t earlier = links.Claim(key, i, line)) {
        out.push_back({line, "links entry goes where the one at line " + std::to_string(earlier) +
                                 " goes (siteuuid " + Quote(link.Siteuuid) + ", linkid " +
                                 Quote(link.Linkid) + ", url " +
                                 Quote(MaskQueryValues(ShownUrl(target.Url))) + ")" +
                                 std::string(kOverwrite)});
        break;
      }
    }
  }
  Destinations nodes;
  std::size_t node_id = 0;  // every node of every entry its own owner
  for (std::size_t i = 0; i < plan.call_stats.size(); ++i) {
    if (stat_copies.contains(i)) continue;
    const plan::CallStat& compiled = *plan.call_stats[i];
    const appconfig::CallStat& stat = compiled.record;
    const Located* entry = root.Item("callStats", i);
    for (std::size_t j = 0; j < stat.Nodes.size(); ++j, ++node_id) {
      const appconfig::CallStatNode& node = stat.Nodes[j];
      // A node of a list shared through an alias stands where the list was
      // anchored, in another entry: its problem goes to this entry's line.
      const std::uint32_t node_line = ItemLine(entry ? entry->Item("nodes", j) : nullptr);
      const std::uint32_t line = std::max(node_line, ItemLine(entry));
      for (const exporter::Target& judged : compiled.targets()) {
        const appconfig::ExportTarget& target = *judged.written;
        const auto place = Place(judged, node.Siteuuid, "calls");
        if (!place) continue;
        if (const std::uint32_t earlier = nodes.Claim(*place, node_id, node_line)) {
          out.push_back({line, "callStats node goes where the one at line " + std::to_string(earlier) +
                                   " goes (siteuuid " + Quote(node.Siteuuid) + ", url " +
                                   Quote(MaskQueryValues(ShownUrl(target.Url))) + ")" +
                                   std::string(kOverwrite)});
          break;
        }
      }
    }
  }
  return out;
}

}  // namespace check

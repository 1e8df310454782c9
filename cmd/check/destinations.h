// Entries whose documents go to one destination: the interface keeps one
// record per destination, so each document overwrites the other's. A link's
// destination is its site and link id at a target; a call-statistics
// node's is its site at a target. A YAML merge that forgets the entry's own
// siteuuid makes such a pair without a word.
#pragma once

#include <cstddef>
#include <unordered_set>
#include <vector>

#include "cmd/check/check.h"
#include "internal/plan/plan.h"
#include "internal/platform/yaml/located.h"

namespace check {

// One problem for each link entry and each call-statistics node that sends
// to a destination an earlier one sends to, at its line, naming the earlier
// one's line and the destination (the url shown as ShownUrl shows it, its
// query's values masked); not yet scrubbed. Entries whose index is in
// `link_copies` or `stat_copies` repeat an earlier entry whole and are
// reported as such elsewhere, so they are passed over. Targets that are
// never sent to (refused by the plan for their type or name, no url, a url
// that does not parse) count for nothing. Pure.
std::vector<Problem> SharedDestinations(const plan::Plan& plan,
                                        const platform::yaml::Located& root,
                                        const std::unordered_set<std::size_t>& link_copies,
                                        const std::unordered_set<std::size_t>& stat_copies);

}  // namespace check

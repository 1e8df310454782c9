// The check of the "leaderElection" section:
//
//   leaderElection:
//     endpoints: [http://10.0.0.1:2379, http://10.0.0.2:2379]
//     key: /prom2kivo/noc-east
//     ttl: 10s
//
// The section is decoded by the tables like the rest of the file; Load
// checks it once, here, and hands on the settings. A section that cannot
// work stops the start, so that a mistake never leaves an instance leading
// or standing by without saying so. Pure and thread-safe.
#pragma once

#include <chrono>

#include "internal/appconfig/config.h"
#include "internal/platform/error/result.h"

namespace appconfig {

// The ttl when the section gives none, and the least it may give.
inline constexpr std::chrono::seconds kDefaultLeaderTtl{10};
inline constexpr std::chrono::seconds kLeastLeaderTtl{2};

// The election's settings, or the cause that makes the section unusable:
//   "leaderElection: line N: leaderElection must be a mapping"
//   "leaderElection: line N: endpoints must be a list of URLs"
//   "leaderElection: line N: an endpoint must be a text"
//   "leaderElection: line N: key must be a text"  (so for ttl)
//   "leaderElection: no endpoint"
//   "leaderElection: endpoint \"<url>\" does not parse: <cause>"   (also
//       for a scheme other than http/https, a path, a query or a fragment)
//   "leaderElection: empty key"
//   "leaderElection: ttl \"<text>\" does not parse: <cause>"
//   "leaderElection: ttl \"<text>\" is under 2s"
// The first that applies, in this order. URLs appear with any password
// masked. An empty ttl is 10s; a ttl that is not whole seconds is rounded
// up, etcd's leases counting in seconds.
[[nodiscard]] platform::Result<ElectionSettings> CheckElection(const LeaderElection& section);

}  // namespace appconfig

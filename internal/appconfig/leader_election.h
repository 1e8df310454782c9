// The "leaderElection" section of the configuration file:
//
//   leaderElection:
//     endpoints: [http://10.0.0.1:2379, http://10.0.0.2:2379]
//     key: /prom2kivo/noc-east
//     ttl: 10s
//
// Its texts are read from the document like the rest of the file (scalars
// as written, null forms as ""), then judged: a section that cannot work
// stops the start, so that a mistake never leaves an instance leading or
// standing by without saying so. Pure and thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "internal/appconfig/config.h"
#include "internal/platform/election/election.h"
#include "internal/platform/error/result.h"
#include "internal/platform/yaml/document.h"

namespace appconfig {

// The ttl when the section gives none, and the least it may give.
inline constexpr std::chrono::seconds kDefaultLeaderTtl{10};
inline constexpr std::chrono::seconds kLeastLeaderTtl{2};

// The section in `doc`, the file's first document as parsed for the rest
// of the configuration; nullopt when the file has none. A section written as null counts as present and empty. Fails with
// "leaderElection: line N: <field> must be <kind>" when a value has the
// wrong shape.
// `section_line`, when given, receives the line of the section's key, also
// when its value fails.
[[nodiscard]] platform::Result<std::optional<LeaderElection>> DecodeLeaderElection(
    const platform::yaml::Document& doc, std::uint32_t* section_line = nullptr);

// The election's settings (without the instance's value), or the cause that
// makes the section unusable:
//   "leaderElection: no endpoint"
//   "leaderElection: endpoint \"<url>\" does not parse: <cause>"   (also
//       for a scheme other than http/https, a path, a query or a fragment)
//   "leaderElection: empty key"
//   "leaderElection: ttl \"<text>\" does not parse: <cause>"
//   "leaderElection: ttl \"<text>\" is under 2s"
// URLs appear with any password masked. An empty ttl is 10s; a ttl that is
// not whole seconds is rounded up, etcd's leases counting in seconds.
[[nodiscard]] platform::Result<platform::election::Settings> CheckLeaderElection(
    const LeaderElection& section);

}  // namespace appconfig

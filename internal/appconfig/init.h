// Loading the configuration file at start-up.
#pragma once

#include <string>
#include <string_view>

#include "internal/appconfig/config.h"
#include "internal/platform/error/result.h"
#include "internal/platform/log/log.h"

namespace appconfig {

// Reads the file at `path` (relative to the working directory) to its end,
// decodes it (decode.h) and refuses the obsolete layout. Returns the
// configuration, or the whole message that ends the process:
//   "failed to load read configuration file: open <path>: <reason>"
//   "failed to load read configuration file: read <path>: <reason>"
//   "failed to load unmarshal configuration file: <decode failure>"
//   "config error: queries should be renamed to links"
//   "config error: leaderElection: <cause>"  (leader_election.h)
// A directory reads as no bytes and gives the empty configuration. Running
// out of memory while reading or decoding is a failure like the others, with
// the reason "cannot allocate memory". Writes nothing and logs nothing;
// thread-safe.
[[nodiscard]] platform::Result<AppConfig> Load(const std::string& path);

// The log threshold that a "logLevel" text selects: exactly "debug", "info",
// "warn" or "error"; anything else gives info.
platform::log::Level LogThreshold(std::string_view log_level);

// Loads `path` into Config and sets the structured log's threshold from its
// "logLevel". On failure writes the message as one plain log line and ends the
// process with exit status 1. Called once, on the main thread, before any
// other thread runs.
void Init(const std::string& path);

}  // namespace appconfig

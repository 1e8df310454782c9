// Loading the configuration file at start-up.
#pragma once

#include <string>
#include <string_view>

#include "internal/appconfig/config.h"
#include "internal/appconfig/load.h"
#include "internal/platform/error/result.h"
#include "internal/platform/log/log.h"

namespace appconfig {

// The "logLevel" texts that name a threshold, exactly so written.
inline constexpr std::string_view kLogLevels[] = {"debug", "info", "warn", "error"};

// The log threshold that a "logLevel" text selects: one of kLogLevels;
// anything else gives info.
platform::log::Level LogThreshold(std::string_view log_level);

// Loads `path` into Config and sets the structured log's threshold from its
// "logLevel". On failure writes the message as one plain log line and ends the
// process with exit status 1. Called once, on the main thread, before any
// other thread runs.
void Init(const std::string& path);

}  // namespace appconfig

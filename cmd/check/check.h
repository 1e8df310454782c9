// The configuration checker: everything the service would do with a
// configuration file short of running it. It loads the file exactly as the
// service does, then finds what the service accepts without a word but will
// never act on as written: keys it ignores, cron expressions it rejects or
// that never fire, export targets that fail every run, an unknown log level,
// Prometheus addresses that do not parse, and empty job lists. For every job
// it lists the entry as the run-failure line renders it (passwords masked)
// and its next fire times.
//
// Check reads the file and the process's local time zone and nothing else;
// it writes nothing, sends nothing and logs nothing. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appconfig/config.h"

namespace check {

// The most fire times listed per job.
inline constexpr int kMaxNextRuns = 100;

struct Problem {
  std::uint32_t line = 1;  // 1 for a fault of the whole file
  std::string text;        // what is wrong, then what the service does
  bool note = false;       // worth knowing, but the job runs as meant
};

struct Report {
  // In line order; notes included.
  std::vector<Problem> problems;
  // One block per job in registration order: the rendered entry, where it
  // is defined, and its fire times.
  std::string jobs;
  // The decoded configuration, when the file loads.
  std::optional<appconfig::AppConfig> config;

  // True when at least one problem is not a note.
  bool Faulty() const;
  // The problems as lines "<path>:<line>: <text>", notes with "note: " before
  // the text, each ended by a line feed.
  std::string ProblemLines(std::string_view path) const;
};

// Checks the configuration file at `path` as if the service were started at
// `now`, listing `next_runs` fire times per job (0 to kMaxNextRuns).
Report Check(const std::string& path, std::chrono::system_clock::time_point now,
             int next_runs);

// `t` as RFC 3339 local time with whole seconds and the zone's offset from
// UTC, always written as +hh:mm or -hh:mm ("2024-05-01T10:00:00+02:00").
std::string LocalTime(std::time_t t);

}  // namespace check

// The configuration checker: everything the service would do with a
// configuration file short of running it. It loads the file through the
// service's own loader, which tells it everything the decoder found (keys
// the service ignores, faults that refuse the file) with their places; then
// it judges each job by the rules the service runs it by: cron expressions
// that are rejected or never fire, export targets that fail every run,
// Prometheus addresses that do not parse, empty job lists, entries whose
// documents go to one place. For every job it lists one line (or the entry
// as the run-failure line renders it) with its next fire times. Every text
// it gives is scrubbed of the configuration's secrets, as the service's own
// lines are.
//
// Check reads the file, the password files it names, the proxy variables and
// the process's local time zone and nothing else; it writes nothing, sends
// nothing and logs nothing.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/appconfig/config.h"
#include "internal/platform/secret/secrets.h"

namespace check {

// The most fire times listed per job.
inline constexpr int kMaxNextRuns = 100;

struct Problem {
  std::uint32_t line = 1;  // 1 for a fault of the whole file
  std::string text;        // what is wrong, then what the service does; scrubbed
  // An error: the file is refused, something written is ignored, or a job
  // fails every run or never runs. A note: worth knowing, but every job
  // runs as written.
  bool note = false;
};

struct Report {
  // In line order; notes included.
  std::vector<Problem> problems;
  // The jobs in registration order, one aligned line each (FormatJobs:
  // kind, line, name, schedule, fire times) or, with `records`, one block
  // each: the entry as the run-failure line renders it, where it is defined,
  // and its fire times; empty when no fire times were asked for.
  std::string jobs;
  // The decoded configuration, when the service would start with it.
  std::optional<appconfig::AppConfig> config;
  // Every secret of the configuration and of the proxy variables.
  platform::secret::Secrets secrets;
  // Where each entry of `config` stands (the line of its list item), in
  // list order: the dry run's lines name them.
  std::vector<std::uint32_t> link_lines;
  std::vector<std::uint32_t> call_stat_lines;

  // True when at least one problem is not a note.
  bool Faulty() const;
  // The problems as lines "<path>:<line>: <text>", notes with "note: " before
  // the text, each ended by a line feed; `path` scrubbed like the texts.
  std::string ProblemLines(std::string_view path) const;
};

// `problems` as Report::ProblemLines writes them, with `path` scrubbed of
// `secrets`.
std::string ProblemLines(std::string_view path, const std::vector<Problem>& problems,
                         const platform::secret::Secrets& secrets);

// Checks the configuration file at `path` as if the service were started at
// `now`, listing `next_runs` fire times per job (0 to kMaxNextRuns; with 0
// there is no listing), as whole records when `records`.
Report Check(const std::string& path, std::chrono::system_clock::time_point now,
             int next_runs, bool records = false);

// `t` as RFC 3339 local time with whole seconds and the zone's offset from
// UTC, always written as +hh:mm or -hh:mm ("2024-05-01T10:00:00+02:00").
std::string LocalTime(std::time_t t);

}  // namespace check

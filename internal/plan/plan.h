// The configuration compiled once: what every later step needs of each
// entry, judged when the file is loaded and never again. The service's
// registration, the reload, the pools' idle ages, the metrics, the
// deliveries and the checker all read a Plan; none of them looks at the
// raw configuration to judge it.
//
// For each entry the plan holds:
//   - the record as written, which the run-failure line renders;
//   - the verdict on its cron expression (cron/verdict.h), with its schedule;
//   - its Prometheus address, parsed (the client a run queries through, or
//     the error every run fails with);
//   - its export targets, judged (exporter/target.h): refused or not, the
//     request method, the basic-auth rule and the password's source;
//   - its identity (identity.h);
//   - its scrubber (scrubber.h): the entry's secrets, taken from the record
//     when the plan is compiled, and every password read from a file for a
//     delivery since.
// What runs need (Entry) is held by shared pointer, so that a job keeps its
// entry, and runs in flight keep theirs, after a reload has replaced the
// plan; the verdicts serve the registration and stay with the plan. What
// entries share (the verdict on one expression, a parsed address, a list of
// targets, a scrubber) is made once per plan: 100,000 entries that name the
// same few schedules and peers cost little more than their records.
//
// A Plan is built on one thread and only read afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "internal/appconfig/config.h"
#include "internal/exporter/target.h"
#include "internal/plan/identity.h"
#include "internal/plan/scrubber.h"
#include "internal/platform/cron/verdict.h"
#include "internal/platform/error/result.h"
#include "internal/platform/log/log.h"
#include "internal/platform/prometheus/client.h"
#include "internal/platform/secret/learned.h"

namespace plan {

// The Prometheus address of an entry, parsed once and shared by the entries
// that name the same address.
using Prometheus = std::shared_ptr<const platform::Result<platform::prometheus::Client>>;

// The export targets of an entry as written and as judged, shared by the
// entries whose lists are the same.
struct Targets {
  std::vector<appconfig::ExportTarget> written;
  std::vector<exporter::Target> judged;  // one per `written`, pointing into it
};

// What the entries that name the same address and the same targets share:
// the parsed address, the judged targets and the scrubber (whose secrets
// come from those alone).
struct Common {
  Prometheus prometheus;
  std::shared_ptr<const Targets> targets;
  Scrubber scrubber;
};

template <class Record>
struct Entry {
  Record record;  // as written
  std::shared_ptr<const Common> common;
  Identity identity;

  // The parsed address: the client a run queries through, or the error
  // every run fails with.
  const platform::Result<platform::prometheus::Client>& prometheus() const {
    return *common->prometheus;
  }
  // record.ExportTargets, judged, in the same order.
  const std::vector<exporter::Target>& targets() const { return common->targets->judged; }
  const Scrubber& scrubber() const { return common->scrubber; }
};

using Link = Entry<appconfig::Link>;
using CallStat = Entry<appconfig::CallStat>;

struct Plan {
  // Held by the jobs: a reload hands the entries it keeps from one plan to
  // the next.
  std::vector<std::shared_ptr<const Link>> links;  // in file order
  std::vector<std::shared_ptr<const CallStat>> call_stats;
  // The verdict on each entry's cron expression, judged when the plan was
  // compiled: link_verdicts[i] is that of links[i]. Entries that write the
  // same expression share one verdict.
  std::vector<std::shared_ptr<const platform::cron::Verdict>> link_verdicts;
  std::vector<std::shared_ptr<const platform::cron::Verdict>> call_stat_verdicts;
  platform::log::Level threshold = platform::log::Level::kInfo;  // from "logLevel"
  // The line of the file where each entry begins (0: not known), as Load
  // found them: link_lines[i] is that of links[i].
  std::vector<std::uint32_t> link_lines;
  std::vector<std::uint32_t> call_stat_lines;
  // The "leaderElection" section's settings as the load checked them; none
  // without the section.
  std::optional<appconfig::ElectionSettings> election;
  // The passwords read from files for deliveries; shared with every
  // entry's scrubber and handed on to the plan of the next reload.
  std::shared_ptr<platform::secret::Learned> learned;
};

// Compiles `config` as loaded (appconfig::Load), judging every cron
// expression at `now`. The passwords learned so far come from `learned`
// (the previous plan's, on a reload), or start empty. Reads the proxy
// variables for the scrubbers, and no file; thread-safe. Memory running out
// throws std::bad_alloc, as loading does.
Plan Compile(appconfig::AppConfig config, std::chrono::system_clock::time_point now,
             std::shared_ptr<platform::secret::Learned> learned = nullptr);

// One entry compiled alone, as Compile compiles it (its identity has the
// ordinal 1; the verdict is not kept): for tools and tests that run a
// single entry.
Link CompileLink(appconfig::Link link, std::chrono::system_clock::time_point now =
                                           std::chrono::system_clock::now());
CallStat CompileCallStat(appconfig::CallStat stat, std::chrono::system_clock::time_point now =
                                                       std::chrono::system_clock::now());

}  // namespace plan

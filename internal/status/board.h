// The status board: what the status page shows of the service. Each entry
// of the configuration as the service describes it (Descriptor), with its
// run state (runs.h), in the file's order; the configuration's file, load
// and last reload; whether this instance leads.
//
// The service builds one Board and hands it to the jobs (which publish their
// entries at the start and at each reload) and to the pages, which take a
// View at each request. Thread-safe: Publish and Reloaded take one small
// lock, and a View shares the published list instead of copying it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/cron/schedule.h"
#include "internal/status/runs.h"

namespace status {

// An entry's state on the page, by precedence: standby (this instance does
// not lead), never (a rejected cron, or no next time), stalled (a run has
// been in flight kStalledAfter or more), waiting (not run yet), ok (the
// last run succeeded), failing (it failed, faulted or was skipped).
enum class State : std::uint8_t { kOk, kFailing, kStalled, kWaiting, kNever, kStandby };
inline constexpr std::size_t kStates = 6;
// A run in flight this long has most likely hung on a peer: no run of the
// service's own takes more than its 10-second deadline and a delivery.
inline constexpr std::chrono::seconds kStalledAfter{60};

// "ok", "failing", "stalled", "waiting", "never", "standby".
std::string_view StateName(State state);
// The state of that name; none for any other text.
std::optional<State> StateNamed(std::string_view name);

// One entry as the service describes it. Every text is already as it may be
// shown: scrubbed of the entry's secrets.
struct Descriptor {
  std::string_view kind;   // "links" or "callStats": a text that lives as long as the process
  std::size_t index = 0;   // in its list, from 0
  std::uint32_t line = 0;  // where the entry begins in the file; 0: not known
  std::string id;          // its identity, as its metrics label it
  std::string linkid;
  std::string source;
  std::vector<std::string> siteuuids;
  std::string cron;
  // The schedule; none when the expression was rejected.
  std::optional<platform::cron::Schedule> schedule;
  // The schedule has no due time within the search window.
  bool never = false;
};

// An entry on the board: its description, and its runs (null when it never
// runs).
struct Listed {
  std::shared_ptr<const Descriptor> entry;
  std::shared_ptr<const RunSlot> runs;
};

// The state of `entry` at `now` from its runs (`runs` of nullptr: none);
// `standby` when this instance does not lead. Pure.
State StateOf(const Descriptor& entry, const RunSnapshot* runs, bool standby, WallTime now);
// When `entry` runs next after `now`: the due time its last run named, or
// else the schedule's next; none for an entry that never runs. Pure but for
// reading the local zone.
std::optional<std::time_t> NextRun(const Descriptor& entry, const RunSnapshot* runs, WallTime now);

enum class ReloadResult : std::uint8_t { kNone, kSuccess, kFailure };

struct ConfigState {
  std::string file;  // as shown: scrubbed
  WallTime loaded;   // when the entries in force were loaded
  ReloadResult reload = ReloadResult::kNone;
  std::optional<WallTime> reload_at;
  std::string reload_error;  // of a failed reload, scrubbed
};

class Board {
 public:
  // The board of a service at `version` started at `started`, whose
  // configuration file is `file` (as it may be shown).
  Board(std::string version, WallTime started, std::string file);

  // Whether this instance leads, asked at each View; null (the default)
  // when there is no leader election. Set before the pages are served.
  void SetLeader(std::function<bool()> leading);

  // The entries in force from now on, loaded at `loaded`.
  void Publish(std::vector<Listed> entries, WallTime loaded);
  // A reload at `at` failed with `error` (as it may be shown), or succeeded.
  void Reloaded(bool success, WallTime at, std::string error = {});

  struct View {
    std::string version;
    WallTime started;
    ConfigState config;
    std::optional<bool> leader;  // none without an election
    std::shared_ptr<const std::vector<Listed>> entries;  // never null
  };
  View Look() const;

 private:
  const std::string version_;
  const WallTime started_;
  std::function<bool()> leading_;  // set before serving, then only read

  mutable std::mutex mu_;  // guards the members below
  ConfigState config_;
  std::shared_ptr<const std::vector<Listed>> entries_;
};

}  // namespace status

// The service's own metrics: counts of runs, queries and deliveries kept in
// a prometheus-cpp registry and written in the text exposition format.
//
// Metrics are opt-in. Until Enable is called every free function below is a
// no-op that costs one atomic load, and AddEntry returns nullptr. Enable
// creates the process-wide Recorder once; it lives until the process ends,
// so the Entry pointers it hands out never dangle.
//
// The per-run calls (RunStarted, RunEnded, RunSkipped, QueryAnswered,
// DeliveryAnswered) look nothing up by label: each Entry holds its series,
// made when the entry was registered, and the series of each HTTP status
// is made on its first use (under the family's lock) and then found by
// index. Otherwise they take no lock but a histogram's short internal one.
// Every function is thread-safe.
//
// The series, their names and labels are fixed:
//   prom2kivo_build_info{version}                       always 1
//   prom2kivo_entries{kind, state}                      entries registered
//   prom2kivo_runs_total{kind, entry, name, result}     runs ended or skipped
//   prom2kivo_last_success_timestamp_seconds{kind, entry, name}
//   prom2kivo_runs_in_flight{kind}
//   prom2kivo_run_duration_seconds{kind}                histogram
//   prom2kivo_schedule_lag_seconds                      histogram
//   prom2kivo_queries_total{code}
//   prom2kivo_deliveries_total{kind, code}
// plus process_* read from /proc at each scrape (see process.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "internal/platform/metrics/process.h"

namespace platform::metrics {

// The list an entry comes from; label values "links" and "callStats".
enum class Kind { kLinks, kCallStats };
// What became of an entry at registration: label values "scheduled",
// "rejected" (its cron expression was refused) and "never" (the expression
// has no next time).
enum class EntryState { kScheduled, kRejected, kNever };
// How a run ended; label values "success", "failure", "fault" (the fault
// guard caught an abnormal end) and "skipped" (not started: too many runs in
// flight).
enum class RunResult { kSuccess, kFailure, kFault, kSkipped };

inline constexpr size_t kKinds = 2;
inline constexpr size_t kEntryStates = 3;
inline constexpr size_t kRunResults = 4;

std::string_view KindName(Kind kind);
std::string_view EntryStateName(EntryState state);
std::string_view RunResultName(RunResult result);

// The series of one scheduled entry, made at registration. Opaque to
// callers: they only pass it back.
struct Entry {
  ::prometheus::Gauge* in_flight = nullptr;  // of the entry's kind
  ::prometheus::Histogram* duration = nullptr;
  ::prometheus::Histogram* lag = nullptr;
  std::array<::prometheus::Counter, kRunResults> runs;
  ::prometheus::Gauge last_success;
  // entry="…",kind="…",name="…", escaped for the text format.
  std::string labels;
};

// One set of the service's metrics. The service uses the process-wide one
// (Enable); tests make their own. Thread-safe.
class Recorder {
 public:
  explicit Recorder(std::string_view version);
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Counts the entry in prom2kivo_entries. For a scheduled entry, makes its
  // series (runs_total for all four results at 0, and its last success
  // time at 0) and returns them, valid for the life of the Recorder. `index`
  // is the entry's 0-based position in its list; `name` (the link id, or
  // the call statistics' source) may hold any bytes: bytes that are not
  // UTF-8 become U+FFFD. Returns nullptr for an entry that is never run.
  Entry* AddEntry(Kind kind, size_t index, std::string_view name, EntryState state);

  // Counts an HTTP exchange by its status; a status below 0 means no answer
  // arrived and counts as code "error".
  void QueryAnswered(int status);
  void DeliveryAnswered(Kind kind, int status);

  // The leader election's series, made by the first call of either, so
  // that a service without an election shows none:
  //   prom2kivo_leader                         1 while this instance leads
  //   prom2kivo_leader_changes_total           changes of that gauge
  //   prom2kivo_leader_election_errors_total   failed requests to etcd
  void SetLeader(bool leading);
  void LeaderElectionFailed();

  // The metrics and the process metrics in the text exposition format 0.0.4.
  // The per-entry series are written straight from the entries, without
  // the registry's copies: a scrape of 10,000 entries stays within a few
  // milliseconds.
  std::string Exposition() const;

 private:
  // Counters of one family by HTTP status: made on first use, then found by
  // index without a lock. Statuses outside [0, kCodes) go through the
  // family's own locked lookup.
  class CodeCounters {
   public:
    CodeCounters(::prometheus::Family<::prometheus::Counter>& family, ::prometheus::Labels base);
    ::prometheus::Counter& For(int status);

   private:
    static constexpr int kCodes = 1000;  // every three-digit status
    ::prometheus::Counter& Make(std::string code);

    ::prometheus::Family<::prometheus::Counter>& family_;
    const ::prometheus::Labels base_;
    std::array<std::atomic<::prometheus::Counter*>, kCodes> by_status_{};
    std::atomic<::prometheus::Counter*> error_{nullptr};
  };

  ::prometheus::Registry registry_;
  ProcessCollector process_;

  ::prometheus::Family<::prometheus::Gauge>& entries_family_;
  ::prometheus::Family<::prometheus::Gauge>& in_flight_family_;
  ::prometheus::Family<::prometheus::Histogram>& duration_family_;
  ::prometheus::Family<::prometheus::Histogram>& lag_family_;
  ::prometheus::Family<::prometheus::Counter>& queries_family_;
  ::prometheus::Family<::prometheus::Counter>& deliveries_family_;

  std::array<std::array<::prometheus::Gauge*, kEntryStates>, kKinds> entries_{};
  std::array<::prometheus::Gauge*, kKinds> in_flight_{};
  std::array<::prometheus::Histogram*, kKinds> duration_{};
  ::prometheus::Histogram* lag_ = nullptr;
  CodeCounters queries_;
  std::array<std::unique_ptr<CodeCounters>, kKinds> deliveries_;

  struct LeaderSeries {
    ::prometheus::Gauge* leader = nullptr;
    ::prometheus::Counter* changes = nullptr;
    ::prometheus::Counter* errors = nullptr;
  };
  LeaderSeries& Leader();
  std::once_flag leader_once_;
  LeaderSeries leader_;

  // Guards entry_store_ (its growth and the scrape's walk over it; the
  // series in it are atomic and need no lock).
  mutable std::mutex entries_mutex_;
  std::deque<Entry> entry_store_;  // never shrinks: Entry pointers stay valid
};

// Creates the process-wide Recorder with prom2kivo_build_info{version} 1.
// Only the first call has an effect.
void Enable(std::string_view version);
bool Enabled();
// The process-wide Recorder, or nullptr before Enable.
Recorder* Global();

// AddEntry, QueryAnswered, DeliveryAnswered and Exposition act on the
// process-wide Recorder and do nothing before Enable. The run calls act on
// the Recorder that made `entry`, and ignore an `entry` of nullptr (what
// AddEntry gives before Enable).
Entry* AddEntry(Kind kind, size_t index, std::string_view name, EntryState state);

// A run of `entry` started `lag_seconds` after its due time (below 0 counts
// as 0).
void RunStarted(Entry* entry, double lag_seconds);
// A run started by RunStarted ended with `result` (not kSkipped: a skipped
// run never started). A success also sets the entry's last success time to
// `wall_time_seconds_now` (seconds since the epoch).
void RunEnded(Entry* entry, RunResult result, double duration_seconds,
              double wall_time_seconds_now);
// A run of `entry` was not started because too many were in flight.
void RunSkipped(Entry* entry);

void QueryAnswered(int status);
void DeliveryAnswered(Kind kind, int status);

// Recorder::SetLeader and LeaderElectionFailed on the process-wide Recorder;
// nothing before Enable.
void SetLeader(bool leading);
void LeaderElectionFailed();

// The /metrics body; empty before Enable.
std::string Exposition();

}  // namespace platform::metrics

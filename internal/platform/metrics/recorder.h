// The service's own metrics: counts of runs, queries and deliveries kept in
// a prometheus-cpp registry and written in the text exposition format.
// Scheduled jobs come in kinds that the caller names: the label values of
// `kind` are the ones given to the Recorder, in that order, and a kind is
// passed back as its position in that list.
//
// Metrics are opt-in: the service's main makes its one Recorder when they
// are asked for, and it lives until the process ends, so the series it
// hands out never dangle (an entry's own until RemoveEntry, or for as long
// as a holder shares it). Without one, the service has no Recorder to hand
// out and counts nothing.
//
// The per-run calls (RunStarted, RunEnded, RunSkipped, QueryAnswered,
// DeliveryAnswered) look nothing up by label: each Entry holds its series,
// made when the entry was registered, each origin its own (AddOrigin), and
// the series of each HTTP status is made on its first use (under the
// family's lock) and then found by index. Otherwise they take no lock but a histogram's short internal one.
// Every function is thread-safe.
//
// The series, their names and labels are fixed:
//   prom2kivo_build_info{version}                       always 1
//   prom2kivo_entries{kind, state}                      entries registered
//   prom2kivo_config_*                                  see ConfigLoaded
//   prom2kivo_runs_total{kind, entry, name, result}     runs ended or skipped
//   prom2kivo_last_success_timestamp_seconds{kind, entry, name}
//   prom2kivo_entry_interval_seconds{kind, entry, name}  time from the
//       entry's current due time to its next (0: none known)
//   prom2kivo_entry_runs_in_flight{kind, entry, name}
//   prom2kivo_entry_oldest_run_in_flight_seconds{kind, entry, name}  age of
//       the entry's oldest run in flight (0: none in flight)
//   prom2kivo_runs_in_flight{kind}
//   prom2kivo_run_duration_seconds{kind}                histogram
//   prom2kivo_schedule_lag_seconds                      histogram
//   prom2kivo_queries_total{code, origin}
//   prom2kivo_deliveries_total{code, kind, origin}
//   prom2kivo_query_duration_seconds{origin}            histogram
//   prom2kivo_delivery_duration_seconds{origin}         histogram
// where origin is a peer's "scheme://host:port", never user information.
// plus process_* read from /proc at each scrape (see process.h).
#pragma once

#include <array>
#include <functional>
#include <map>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>

#include "internal/platform/cron/run_result.h"
#include "internal/platform/metrics/process.h"

namespace platform::metrics {

// A kind of job: its position in the label values given to the Recorder.
using JobKind = std::size_t;
// What became of an entry at registration: label values "scheduled",
// "rejected" (its cron expression was refused) and "never" (the expression
// has no next time).
enum class EntryState { kScheduled, kRejected, kNever };
inline constexpr size_t kEntryStates = 3;

std::string_view EntryStateName(EntryState state);
// Label values of how a run ended: "success", "failure", "fault" (the fault
// guard caught an abnormal end), "stopped" (ended unsent: the instance no
// longer leads) and "skipped" (not started: too many runs in
// flight).
std::string_view RunResultName(cron::RunResult result);

// The series of one scheduled entry, made at registration. Opaque to
// callers: they only pass it back, or hold it (shared_from_this) past its
// removal while runs may still count in it.
struct Entry : std::enable_shared_from_this<Entry> {
  ::prometheus::Gauge* in_flight = nullptr;  // of the entry's kind
  ::prometheus::Histogram* duration = nullptr;
  ::prometheus::Histogram* lag = nullptr;
  std::array<::prometheus::Counter, cron::kRunResults> runs;
  ::prometheus::Gauge last_success;
  ::prometheus::Gauge interval;
  // The start times of the entry's runs in flight, in start order, on the
  // Recorder's steady clock: touched only by FlightBegan and FlightEnded,
  // on the entry's loop. A scrape reads the two atomics below instead.
  std::vector<std::chrono::steady_clock::time_point> flights;
  std::atomic<std::int64_t> flying{0};
  std::atomic<std::chrono::steady_clock::rep> oldest_flight{0};  // valid while flying > 0
  // entry="…",kind="…",name="…", escaped for the text format.
  std::string labels;
  // Its place in the Recorder's list while listed.
  std::list<std::shared_ptr<Entry>>::iterator listed;
};

// One set of the service's metrics. The service uses the process-wide one
// (Enable); tests make their own. Thread-safe.
class Recorder {
 public:
  // Where the ages of runs in flight are counted to: the steady clock that
  // gives the start times handed to FlightBegan.
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  // `kinds`: the label values of the kinds of job, at least one.
  // `steady_now`: std::chrono::steady_clock::now when empty.
  Recorder(std::string_view version, std::vector<std::string> kinds, SteadyNow steady_now = {});
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Counts the entry in prom2kivo_entries. For a scheduled entry, makes its
  // series (runs_total for all four results at 0, its last success time at
  // 0, its interval at `interval_seconds` or 0 when not known) and returns
  // them, valid until RemoveEntry (hold entry->shared_from_this() to count
  // in it for longer). `id` is the entry's label "entry", which the caller
  // keeps the same for the same entry across reloads, so that its series
  // carry on; `id` and `name` may hold any bytes: bytes that are not UTF-8
  // become U+FFFD. Returns nullptr for an entry that is never run, or for a
  // kind outside the Recorder's list.
  Entry* AddEntry(JobKind kind, std::string_view id, std::string_view name, EntryState state,
                  std::optional<double> interval_seconds = std::nullopt);
  // Takes an entry that AddEntry counted with `kind` and `state` out of
  // prom2kivo_entries and, for a scheduled one (`entry`, as AddEntry
  // returned it), its series out of the exposition; counts made in it
  // afterwards go nowhere. A reload of the configuration removes its
  // entries so.
  void RemoveEntry(JobKind kind, EntryState state, Entry* entry);

  // The configuration's state:
  //   prom2kivo_config_last_reload_successful             1 after the start
  //       or a good reload, 0 after a failed one
  //   prom2kivo_config_last_reload_success_timestamp_seconds
  //   prom2kivo_config_reloads_total{result="success|failure"}
  // ConfigLoaded: the start loaded it at `wall_time_seconds`. ConfigReloaded:
  // a reload at that time succeeded or failed.
  void ConfigLoaded(double wall_time_seconds);
  void ConfigReloaded(bool success, double wall_time_seconds);

  // The series of exchanges with peers at `origin` ("scheme://host:port";
  // bytes that are not UTF-8 become U+FFFD): made by the first call, the
  // same for every later one, valid for the life of the Recorder. The
  // caller bounds how many origins there are.
  struct OriginSeries;
  OriginSeries* AddOrigin(std::string_view origin);

  // Counts an HTTP exchange with `origin` by its status, and how long it
  // took; a status below 0 means no answer arrived and counts as code
  // "error". A kind outside the Recorder's list is not counted.
  void QueryAnswered(OriginSeries* origin, int status, double seconds);
  void DeliveryAnswered(OriginSeries* origin, JobKind kind, int status, double seconds);

  // The leader election's series, made by the first call of either, so
  // that a service without an election shows none:
  //   prom2kivo_leader                         1 while this instance leads
  //   prom2kivo_leader_changes_total           changes of that gauge
  //   prom2kivo_leader_election_errors_total   failed requests to etcd
  void SetLeader(bool leading);
  // The requests of HTTP pool `pool` ("queries", "deliveries") that wait
  // for a transfer slot now, and all that have had to wait so far (a run
  // held back by an origin's shares, or by its bound):
  //   prom2kivo_requests_waiting_for_slot{pool}
  //   prom2kivo_slot_waits_total{pool}
  void SlotWaits(std::string_view pool, double waiting, double waited_total);
  // Called at the start of every Exposition, to bring such figures up to
  // date (the service reads its pools). Thread-safe.
  void OnScrape(std::function<void()> refresh);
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

  const SteadyNow steady_now_;

  // The label set of a scheduled entry; `name` already valid UTF-8.
  std::string EntryLabels(std::string_view id, JobKind kind, std::string_view name) const;

  ::prometheus::Registry registry_;
  ProcessCollector process_;

  ::prometheus::Family<::prometheus::Gauge>& entries_family_;
  ::prometheus::Family<::prometheus::Gauge>& in_flight_family_;
  ::prometheus::Family<::prometheus::Histogram>& duration_family_;
  ::prometheus::Family<::prometheus::Histogram>& lag_family_;
  ::prometheus::Family<::prometheus::Counter>& queries_family_;
  ::prometheus::Family<::prometheus::Counter>& deliveries_family_;
  ::prometheus::Family<::prometheus::Histogram>& query_duration_family_;
  ::prometheus::Family<::prometheus::Histogram>& delivery_duration_family_;

  // By JobKind.
  const std::vector<std::string> kinds_;
  std::vector<std::array<::prometheus::Gauge*, kEntryStates>> entries_;
  std::vector<::prometheus::Gauge*> in_flight_;
  std::vector<::prometheus::Histogram*> duration_;
  ::prometheus::Histogram* lag_ = nullptr;

  // Guards origins_ (its growth and lookups; the series need no lock).
  std::mutex origins_mutex_;
  std::vector<std::unique_ptr<OriginSeries>> origins_;

  struct LeaderSeries {
    ::prometheus::Gauge* leader = nullptr;
    ::prometheus::Counter* changes = nullptr;
    ::prometheus::Counter* errors = nullptr;
  };
  LeaderSeries& Leader();
  struct SlotWaitSeries {
    ::prometheus::Gauge* waiting = nullptr;
    ::prometheus::Counter* waited = nullptr;
    double counted = 0;
  };
  std::mutex slot_waits_mutex_;  // guards slot_waits_
  std::map<std::string, SlotWaitSeries, std::less<>> slot_waits_;
  mutable std::mutex on_scrape_mutex_;  // guards on_scrape_
  std::function<void()> on_scrape_;
  std::once_flag leader_once_;
  LeaderSeries leader_;

  ::prometheus::Gauge* reload_successful_ = nullptr;
  ::prometheus::Gauge* reload_success_time_ = nullptr;
  ::prometheus::Counter* reloads_success_ = nullptr;
  ::prometheus::Counter* reloads_failure_ = nullptr;

  // Guards entry_store_ and the labels of the entries in it (its changes
  // and the scrape's walk over it; the series are atomic and need no lock).
  mutable std::mutex entries_mutex_;
  std::list<std::shared_ptr<Entry>> entry_store_;  // in the order added
};

// The run calls act on the Recorder that made `entry`, and ignore an
// `entry` of nullptr (what a caller without a Recorder passes).

// A run of `entry` started `lag_seconds` after its due time (below 0 counts
// as 0). With `interval_seconds`, the entry's interval becomes that (the
// time from this run's due time to the entry's next one).
void RunStarted(Entry* entry, double lag_seconds,
                std::optional<double> interval_seconds = std::nullopt);
// A run started by RunStarted ended with `result` (not kSkipped: a skipped
// run never started). A success also sets the entry's last success time to
// `wall_time_seconds_now` (seconds since the epoch).
void RunEnded(Entry* entry, cron::RunResult result, double duration_seconds,
              double wall_time_seconds_now);
// A run of `entry` was not started because too many were in flight.
void RunSkipped(Entry* entry);

// A run of `entry` that started at `at` (on the Recorder's steady clock) is
// in flight, until FlightEnded with the same `at`: what
// prom2kivo_entry_runs_in_flight and ..._oldest_run_in_flight_seconds show.
// The runs of one entry must be told from one thread at a time (the
// entry's loop); a few instructions when runs end in the order they began.
void FlightBegan(Entry* entry, std::chrono::steady_clock::time_point at);
void FlightEnded(Entry* entry, std::chrono::steady_clock::time_point at);

}  // namespace platform::metrics

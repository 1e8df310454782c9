/*
 * Counts what the scheduler, the queries, the deliveries, the reloads and the leader election
 * report, and writes it all as one page of Prometheus text. Series for kinds, origins, pools and
 * the configuration live in the library's registry. Series for a single entry live in its Entry
 * and are written by hand, with label text built once when the entry is added. AddEntry hands out
 * the Entry pointer that the free functions at the end take; null stands for an entry without
 * series and they ignore it. Exposition joins the registry's part, the entries' part and the
 * process metrics, in that order, holding entries_mutex_ for the middle part.
 */
#include "internal/platform/metrics/recorder.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>
#include <utility>

#include <prometheus/text_serializer.h>

#include "internal/platform/text/utf8.h"

namespace platform::metrics {
namespace {

using ::prometheus::Counter;
using ::prometheus::Gauge;
using ::prometheus::Histogram;

// Runs are bounded by their 10-second deadline while they query; deliveries
// may take much longer, hence the tail.
const Histogram::BucketBoundaries kDurationBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                      1,     2.5,  5,     10,   30,  60,   300};
// A run normally starts within a few milliseconds of its due time; seconds
// mean the loop was held up.
const Histogram::BucketBoundaries kLagBuckets = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                 0.25,  0.5,    1,     2.5,  5,     10};

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Label values must be UTF-8 for a scraper to accept the page.
std::string ValidUtf8(std::string_view s) {
  // The reserve is exact for valid text only: a replaced byte grows to three, so the bytes 'a'
  // 0xFF 'b' come out as five.
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      continue;
    }
    // A length of 0 means that no valid sequence starts at i. Just that byte is replaced and the
    // scan resumes at the next one, so a valid character after a bad byte survives and the loop
    // moves on each time.
    const size_t n = text::Utf8SequenceLength(s, i);
    if (n == 0) {
      out += kReplacement;
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// A label value in the text format: backslash, quote and line feed escaped.
void AppendEscaped(std::string& out, std::string_view value) {
  // Going byte by byte is sound in UTF-8: every byte of a multi-byte character is 0x80 or above,
  // so none can be taken for a backslash, a quote or a line feed.
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
}

// A sample value and the line's end, in the shortest form that reads back
// as the same double.
void AppendValue(std::string& out, double value) {
  // NaN and the infinities are handled first because to_chars would write "nan" and "inf", not the
  // spellings used here.
  if (std::isnan(value)) {
    out += "NaN\n";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf\n" : "-Inf\n";
  } else {
    // The longest shortest-form double, such as -2.2250738585072014e-308, takes 24 characters, so
    // 32 always suffice and the error code needs no check.
    char buf[32];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
    out += '\n';
  }
}

// The text format wants all samples of a family together under one HELP and TYPE pair. That is why
// these heads are separate constants and Exposition walks the entries once per family.
constexpr std::string_view kRunsHead =
    "# HELP prom2kivo_runs_total Runs of each entry by result.\n"
    "# TYPE prom2kivo_runs_total counter\n";
constexpr std::string_view kLastSuccessHead =
    "# HELP prom2kivo_last_success_timestamp_seconds End of the entry's last successful run, in seconds since "
    "the epoch; 0 before the first.\n"
    "# TYPE prom2kivo_last_success_timestamp_seconds gauge\n";
constexpr std::string_view kFlyingHead =
    "# HELP prom2kivo_entry_runs_in_flight Runs of the entry started and not yet ended.\n"
    "# TYPE prom2kivo_entry_runs_in_flight gauge\n";
constexpr std::string_view kOldestHead =
    "# HELP prom2kivo_entry_oldest_run_in_flight_seconds Time since the start of the entry's "
    "oldest run in flight; 0 when none is.\n"
    "# TYPE prom2kivo_entry_oldest_run_in_flight_seconds gauge\n";
constexpr std::string_view kIntervalHead =
    "# HELP prom2kivo_entry_interval_seconds Time from the entry's current due time to its next "
    "one; 0 when not known.\n"
    "# TYPE prom2kivo_entry_interval_seconds gauge\n";


}  // namespace

// The constructor casts 0 to kEntryStates - 1 to EntryState and uses these names as label values,
// so the enumerators must count from 0 without gaps and each needs a name of its own, or two
// states would share one gauge.
std::string_view EntryStateName(EntryState state) {
  switch (state) {
    case EntryState::kScheduled: return "scheduled";
    case EntryState::kRejected: return "rejected";
    case EntryState::kNever: return "never";
  }
  return "never";
}

// Exposition casts 0 to kRunResults - 1 to a result and prints this name. A new result without a
// case here would print as a second "failure" line with the same labels.
std::string_view RunResultName(cron::RunResult result) {
  switch (result) {
    case cron::RunResult::kSuccess: return "success";
    case cron::RunResult::kFailure: return "failure";
    case cron::RunResult::kFault: return "fault";
    case cron::RunResult::kSkipped: return "skipped";
    case cron::RunResult::kStopped: return "stopped";
  }
  return "failure";
}

Recorder::CodeCounters::CodeCounters(::prometheus::Family<Counter>& family, ::prometheus::Labels base)
    : family_(family), base_(std::move(base)) {}

Counter& Recorder::CodeCounters::Make(std::string code) {
  ::prometheus::Labels labels = base_;
  // The code goes into a copy, so base_ keeps just the labels that all codes share.
  labels.emplace("code", std::move(code));
  return family_.Add(labels);
}

Counter& Recorder::CodeCounters::For(int status) {
  // Two threads meeting a status first both ask the family, which hands both
  // the same counter; the slot then only caches it.
  std::atomic<Counter*>* slot = nullptr;
  // Negative statuses share one slot, labelled "error". Statuses from 0 up to kCodes - 1 have a
  // slot each, and larger ones have none, so they ask the family on each call and cannot run past
  // the array.
  if (status < 0) {
    slot = &error_;
  } else if (status < kCodes) {
    slot = &by_status_[static_cast<size_t>(status)];
  } else {
    return Make(std::to_string(status));
  }
  // The acquire here pairs with the release below: a thread that finds the pointer also sees the
  // counter fully built.
  if (Counter* c = slot->load(std::memory_order_acquire)) return *c;
  Counter& c = Make(status < 0 ? "error" : std::to_string(status));
  slot->store(&c, std::memory_order_release);
  return c;
}

// The families register themselves in the initialiser list, and members are initialised in the
// order of their declaration, so registry_ has to be declared ahead of them. An empty steady_now
// falls back to the real steady clock.
Recorder::Recorder(std::string_view version, std::vector<std::string> kinds, SteadyNow steady_now)
    : steady_now_(steady_now ? std::move(steady_now)
                             : SteadyNow([] { return std::chrono::steady_clock::now(); })),
      entries_family_(::prometheus::BuildGauge()
                          .Name("prom2kivo_entries")
                          .Help("Entries of the configuration in force by kind and by what became of them when loaded.")
                          .Register(registry_)),
      in_flight_family_(::prometheus::BuildGauge()
                            .Name("prom2kivo_runs_in_flight")
                            .Help("Runs started and not yet ended.")
                            .Register(registry_)),
      duration_family_(::prometheus::BuildHistogram()
                           .Name("prom2kivo_run_duration_seconds")
                           .Help("Time from the start of a run to its end.")
                           .Register(registry_)),
      lag_family_(::prometheus::BuildHistogram()
                      .Name("prom2kivo_schedule_lag_seconds")
                      .Help("Time from a run's due time to its start.")
                      .Register(registry_)),
      queries_family_(::prometheus::BuildCounter()
                          .Name("prom2kivo_queries_total")
                          .Help("Prometheus queries by origin and HTTP status, or error when no answer arrived.")
                          .Register(registry_)),
      deliveries_family_(::prometheus::BuildCounter()
                             .Name("prom2kivo_deliveries_total")
                             .Help("Deliveries to export targets by origin and HTTP status, or error when no "
                                   "answer arrived.")
                             .Register(registry_)),
      query_duration_family_(::prometheus::BuildHistogram()
                                 .Name("prom2kivo_query_duration_seconds")
                                 .Help("Time from sending a Prometheus query to its answer, by origin.")
                                 .Register(registry_)),
      delivery_duration_family_(::prometheus::BuildHistogram()
                                    .Name("prom2kivo_delivery_duration_seconds")
                                    .Help("Time from sending a document to its answer, by origin.")
                                    .Register(registry_)),
      kinds_(std::move(kinds)) {
  ::prometheus::BuildGauge()
      .Name("prom2kivo_build_info")
      .Help("The running version; always 1.")
      .Register(registry_)
      .Add({{"version", ValidUtf8(version)}})
      .Set(1);
  // entries_, in_flight_ and duration_ each gain one element per kind, in the order of kinds_, so
  // one JobKind indexes all of them. Making the series here also puts them on the page at zero
  // before any entry is added.
  for (const std::string& given : kinds_) {
    const std::string kind = ValidUtf8(given);
    auto& states = entries_.emplace_back();
    for (size_t s = 0; s < kEntryStates; ++s) {
      states[s] = &entries_family_.Add(
          {{"kind", kind}, {"state", std::string(EntryStateName(static_cast<EntryState>(s)))}});
    }
    in_flight_.push_back(&in_flight_family_.Add({{"kind", kind}}));
    duration_.push_back(&duration_family_.Add({{"kind", kind}}, kDurationBuckets));
  }
  // One histogram without labels, shared by the entries of all kinds.
  lag_ = &lag_family_.Add({}, kLagBuckets);
  reload_successful_ = &::prometheus::BuildGauge()
                            .Name("prom2kivo_config_last_reload_successful")
                            .Help("Whether the last load of the configuration (the start's or a "
                                  "reload's) succeeded.")
                            .Register(registry_)
                            .Add({});
  reload_success_time_ = &::prometheus::BuildGauge()
                              .Name("prom2kivo_config_last_reload_success_timestamp_seconds")
                              .Help("When the configuration was last loaded, in seconds since the "
                                    "epoch.")
                              .Register(registry_)
                              .Add({});
  auto& reloads = ::prometheus::BuildCounter()
                      .Name("prom2kivo_config_reloads_total")
                      .Help("Reloads of the configuration by result.")
                      .Register(registry_);
  // Both results are made now, so a failure counter of 0 is visible before the first reload.
  reloads_success_ = &reloads.Add({{"result", "success"}});
  reloads_failure_ = &reloads.Add({{"result", "failure"}});
}

// Expects `name` already valid UTF-8, since AddEntry cleans it, while id and kind are cleaned
// here. `kind` must be in range. The result looks like entry="a",kind="b",name="c", without
// braces, so that Exposition can add a result label after it.
std::string Recorder::EntryLabels(std::string_view id, JobKind kind, std::string_view name) const {
  // In name order, as the registry writes them.
  std::string labels = "entry=\"";
  AppendEscaped(labels, ValidUtf8(id));
  labels += "\",kind=\"";
  AppendEscaped(labels, ValidUtf8(kinds_[kind]));
  labels += "\",name=\"";
  AppendEscaped(labels, name);
  labels += '"';
  return labels;
}

// Counts the entry under its kind and state, and builds per-entry series for a scheduled one only.
// Null is thus a normal answer for a rejected entry; for an unknown kind nothing is counted
// either.
Entry* Recorder::AddEntry(JobKind kind, std::string_view id, std::string_view name, EntryState state,
                          std::optional<double> interval_seconds) {
  if (kind >= kinds_.size()) return nullptr;
  entries_[kind][static_cast<size_t>(state)]->Increment();
  if (state != EntryState::kScheduled) return nullptr;

  auto entry = std::make_shared<Entry>();
  entry->in_flight = in_flight_[kind];
  entry->duration = duration_[kind];
  entry->lag = lag_;
  // Without an interval the gauge stays at its initial value, which the help text describes as not
  // known.
  if (interval_seconds) entry->interval.Set(*interval_seconds);
  entry->labels = EntryLabels(id, kind, ValidUtf8(name));
  // The raw pointer is taken before the move below empties `entry`. The entry is complete by the
  // time the lock is taken, so a scrape never meets one half filled.
  Entry* const added = entry.get();
  std::lock_guard lock(entries_mutex_);
  // The entry remembers its own place in the store, which lets RemoveEntry erase it without a
  // search. The container must therefore keep iterators valid while other entries come and go.
  added->listed = entry_store_.insert(entry_store_.end(), std::move(entry));
  return added;
}

// Undoes AddEntry, so it needs the same kind and state, or the wrong gauge goes down. `entry` is
// null for whatever AddEntry answered with null. The erase drops the store's reference, so the
// caller must have finished with the pointer, late run ends included.
void Recorder::RemoveEntry(JobKind kind, EntryState state, Entry* entry) {
  if (kind >= kinds_.size()) return;
  entries_[kind][static_cast<size_t>(state)]->Decrement();
  if (entry == nullptr) return;
  std::lock_guard lock(entries_mutex_);
  entry_store_.erase(entry->listed);
}

// For a load that is not a reload: it sets the same two gauges as a successful reload but leaves
// the reload counters alone.
void Recorder::ConfigLoaded(double wall_time_seconds) {
  reload_successful_->Set(1);
  reload_success_time_->Set(wall_time_seconds);
}

void Recorder::ConfigReloaded(bool success, double wall_time_seconds) {
  (success ? reloads_success_ : reloads_failure_)->Increment();
  reload_successful_->Set(success ? 1 : 0);
  // A failed reload keeps the old timestamp, which goes on telling when the configuration in force
  // was loaded.
  if (success) reload_success_time_->Set(wall_time_seconds);
}

struct Recorder::OriginSeries {
  // Held in its cleaned form, the one AddOrigin compares and the labels carry.
  std::string origin;
  std::unique_ptr<CodeCounters> queries;
  std::vector<std::unique_ptr<CodeCounters>> deliveries;  // by JobKind
  Histogram* query_duration = nullptr;
  Histogram* delivery_duration = nullptr;
};

// Defined here, after OriginSeries is complete, because destroying the unique_ptrs in origins_
// needs the full type.
Recorder::~Recorder() = default;

// Finds or creates the series of an origin. The comparison uses the cleaned text: two origins that
// differ only in which invalid byte they hold become the same label, and so must share one object.
Recorder::OriginSeries* Recorder::AddOrigin(std::string_view given) {
  const std::string origin = ValidUtf8(given);
  std::lock_guard lock(origins_mutex_);
  for (const auto& o : origins_) {
    if (o->origin == origin) return o.get();
  }
  auto o = std::make_unique<OriginSeries>();
  o->origin = origin;
  o->queries = std::make_unique<CodeCounters>(queries_family_, ::prometheus::Labels{{"origin", origin}});
  for (const std::string& kind : kinds_) {
    o->deliveries.push_back(std::make_unique<CodeCounters>(
        deliveries_family_, ::prometheus::Labels{{"kind", ValidUtf8(kind)}, {"origin", origin}}));
  }
  o->query_duration = &query_duration_family_.Add({{"origin", origin}}, kDurationBuckets);
  o->delivery_duration = &delivery_duration_family_.Add({{"origin", origin}}, kDurationBuckets);
  // The object sits behind a unique_ptr, so the pointer returned stays good when origins_ grows.
  return origins_.emplace_back(std::move(o)).get();
}

// `origin` comes from AddOrigin and must not be null. A negative status counts as "error", and its
// time is observed like that of any answer.
void Recorder::QueryAnswered(OriginSeries* origin, int status, double seconds) {
  origin->queries->For(status).Increment();
  origin->query_duration->Observe(std::max(seconds, 0.0));
}

void Recorder::DeliveryAnswered(OriginSeries* origin, JobKind kind, int status, double seconds) {
  // An unknown kind drops the whole report, the duration too, so counter and histogram stay in
  // step.
  if (kind >= origin->deliveries.size()) return;
  origin->deliveries[kind]->For(status).Increment();
  origin->delivery_duration->Observe(std::max(seconds, 0.0));
}

Recorder::LeaderSeries& Recorder::Leader() {
  // The series are registered at first use, so a process that never reports on an election shows
  // none of them. call_once lets the first calls come from several threads at once.
  std::call_once(leader_once_, [this] {
    leader_.leader = &::prometheus::BuildGauge()
                          .Name("prom2kivo_leader")
                          .Help("1 while this instance leads its election, else 0.")
                          .Register(registry_)
                          .Add({});
    leader_.changes = &::prometheus::BuildCounter()
                           .Name("prom2kivo_leader_changes_total")
                           .Help("Changes of prom2kivo_leader.")
                           .Register(registry_)
                           .Add({});
    leader_.errors = &::prometheus::BuildCounter()
                          .Name("prom2kivo_leader_election_errors_total")
                          .Help("Requests of the leader election to etcd that failed.")
                          .Register(registry_)
                          .Add({});
  });
  return leader_;
}

void Recorder::SetLeader(bool leading) {
  LeaderSeries& series = Leader();
  const double value = leading ? 1 : 0;
  // A new gauge reads 0, so a first report of not leading counts no change. Reports of true, true,
  // false count two: one on gaining the lead, one on losing it.
  if (series.leader->Value() != value) series.changes->Increment();
  series.leader->Set(value);
}

void Recorder::LeaderElectionFailed() { Leader().errors->Increment(); }

// `waited_total` is a running total, not an increment. The pool's series are created on its first
// report and found in the map afterwards.
void Recorder::SlotWaits(std::string_view pool, double waiting, double waited_total) {
  std::lock_guard lock(slot_waits_mutex_);
  auto it = slot_waits_.find(pool);
  if (it == slot_waits_.end()) {
    SlotWaitSeries series;
    series.waiting = &::prometheus::BuildGauge()
                          .Name("prom2kivo_requests_waiting_for_slot")
                          .Help("Requests waiting for a transfer slot of their origin, by HTTP pool.")
                          .Register(registry_)
                          .Add({{"pool", std::string(pool)}});
    series.waited = &::prometheus::BuildCounter()
                         .Name("prom2kivo_slot_waits_total")
                         .Help("Requests that had to wait for a transfer slot, by HTTP pool.")
                         .Register(registry_)
                         .Add({{"pool", std::string(pool)}});
    it = slot_waits_.emplace(std::string(pool), series).first;
  }
  it->second.waiting->Set(waiting);
  // The counter gets just the growth since the last report: with 5 counted, a total of 8 adds 3,
  // and a second report of 8 adds nothing. A lower total is ignored, since a counter cannot go
  // down.
  if (waited_total > it->second.counted) {
    it->second.waited->Increment(waited_total - it->second.counted);
    it->second.counted = waited_total;
  }
}

// Replaces any earlier callback; an empty one turns the refresh off.
void Recorder::OnScrape(std::function<void()> refresh) {
  std::lock_guard lock(on_scrape_mutex_);
  on_scrape_ = std::move(refresh);
}

std::string Recorder::Exposition() const {
  std::function<void()> refresh;
  {
    std::lock_guard lock(on_scrape_mutex_);
    // The callback is copied under the lock and called outside it, so it may itself call OnScrape
    // without deadlock. It runs before the registry is collected, so the values it sets are on
    // this very page.
    refresh = on_scrape_;
  }
  if (refresh) refresh();
  std::ostringstream head;
  const ::prometheus::TextSerializer serializer;
  serializer.Serialize(head, registry_.Collect());
  std::string out = std::move(head).str();
  {
    // Held across all the families, so each lists the same entries in the same order; AddEntry and
    // RemoveEntry wait meanwhile. With no entries the heads are left out as well.
    std::lock_guard lock(entries_mutex_);
    if (!entry_store_.empty()) {
      // Per entry: a runs_total line per result, one last_success line, one
      // interval line and two of its runs in flight, each the labels plus
      // some 80 bytes.
      size_t size = 0;
      // An estimate that spares reallocations, not a limit. If kRunResults is 5, an entry with 60
      // bytes of labels is given 9 * 140 = 1260 bytes.
      for (const auto& e : entry_store_) size += (cron::kRunResults + 4) * (e->labels.size() + 80);
      out.reserve(out.size() + size + 4096);
      out += kRunsHead;
      for (const auto& entry : entry_store_) {
        const Entry& e = *entry;
        for (size_t r = 0; r < cron::kRunResults; ++r) {
          out += "prom2kivo_runs_total{";
          out += e.labels;
          out += ",result=\"";
          out += RunResultName(static_cast<cron::RunResult>(r));
          out += "\"} ";
          AppendValue(out, e.runs[r].Value());
        }
      }
      out += kLastSuccessHead;
      for (const auto& entry : entry_store_) {
        const Entry& e = *entry;
        out += "prom2kivo_last_success_timestamp_seconds{";
        out += e.labels;
        out += "} ";
        AppendValue(out, e.last_success.Value());
      }
      out += kIntervalHead;
      for (const auto& entry : entry_store_) {
        const Entry& e = *entry;
        out += "prom2kivo_entry_interval_seconds{";
        out += e.labels;
        out += "} ";
        AppendValue(out, e.interval.Value());
      }
      // One reading of the clock for the whole page: every age counts to
      // the same moment.
      const std::chrono::steady_clock::time_point now = steady_now_();
      // Count and age are read together in one pass, but the ages belong under a later head, so
      // they wait here. The index i below matches them to entries by position, which holds because
      // the lock keeps the store unchanged.
      std::vector<double> ages;
      ages.reserve(entry_store_.size());
      out += kFlyingHead;
      for (const auto& entry : entry_store_) {
        const Entry& e = *entry;
        // The acquire pairs with the release in FlightBegan, so a count that includes a flight
        // comes with the start stored before it.
        const std::int64_t flying = e.flying.load(std::memory_order_acquire);
        double age = 0;
        // oldest_flight keeps its last value once nothing flies, so it means something only while
        // the count is above zero.
        if (flying > 0) {
          const std::chrono::steady_clock::time_point oldest{
              std::chrono::steady_clock::duration(e.oldest_flight.load(std::memory_order_relaxed))};
          // A run may begin after `now` was read: a start at 12.0 s against a clock of 11.9 s
          // gives -0.1, shown as 0.
          age = std::max(0.0, std::chrono::duration<double>(now - oldest).count());
        }
        ages.push_back(age);
        out += "prom2kivo_entry_runs_in_flight{";
        out += e.labels;
        out += "} ";
        AppendValue(out, static_cast<double>(std::max<std::int64_t>(flying, 0)));
      }
      out += kOldestHead;
      size_t i = 0;
      for (const auto& entry : entry_store_) {
        out += "prom2kivo_entry_oldest_run_in_flight_seconds{";
        out += entry->labels;
        out += "} ";
        AppendValue(out, ages[i++]);
      }
    }
  }
  // The process metrics are gathered once the lock is released, so reading them does not hold up
  // changes to the entries.
  std::ostringstream process;
  serializer.Serialize(process, process_.Collect());
  out += std::move(process).str();
  return out;
}

// Raises the gauge that all entries of the kind share, so each call needs one RunEnded or the
// gauge stays too high. A start before the due time counts as a lag of 0, and a missing interval
// leaves the last known one in place.
void RunStarted(Entry* entry, double lag_seconds, std::optional<double> interval_seconds) {
  if (entry == nullptr) return;
  entry->in_flight->Increment();
  entry->lag->Observe(std::max(lag_seconds, 0.0));
  if (interval_seconds) entry->interval.Set(*interval_seconds);
}

void RunEnded(Entry* entry, cron::RunResult result, double duration_seconds,
              double wall_time_seconds_now) {
  if (entry == nullptr) return;
  entry->in_flight->Decrement();
  entry->runs[static_cast<size_t>(result)].Increment();
  entry->duration->Observe(std::max(duration_seconds, 0.0));
  // Any other result leaves the time of the last success as it was.
  if (result == cron::RunResult::kSuccess) entry->last_success.Set(wall_time_seconds_now);
}

// A skipped run never started, so neither the gauge of running runs nor the duration histogram is
// touched.
void RunSkipped(Entry* entry) {
  if (entry == nullptr) return;
  entry->runs[static_cast<size_t>(cron::RunResult::kSkipped)].Increment();
}

// `at` also identifies the flight: FlightEnded must be given the same value. `flights` is not
// guarded by a lock here, so calls for one entry must not overlap; a scrape reads only the atomics
// `flying` and `oldest_flight`.
void FlightBegan(Entry* entry, std::chrono::steady_clock::time_point at) {
  if (entry == nullptr) return;
  try {
    entry->flights.push_back(at);
  } catch (...) {
    return;  // out of memory: the run goes uncounted here, and so does its end
  }
  // Flights are appended in order of their start, so the front is the oldest, and a new one is the
  // oldest only when it is alone.
  if (entry->flights.size() == 1) {
    entry->oldest_flight.store(at.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Comes last, so that a scrape seeing the new count also sees the start stored above.
  entry->flying.fetch_add(1, std::memory_order_release);
}

void FlightEnded(Entry* entry, std::chrono::steady_clock::time_point at) {
  if (entry == nullptr) return;
  auto& flights = entry->flights;
  // Mostly the oldest ends first; with a hung one, the search is short
  // too: the scheduler bounds the runs in flight of an entry.
  const auto it = std::find(flights.begin(), flights.end(), at);
  // A flight that FlightBegan could not record is not found, and the count must not drop for it.
  if (it == flights.end()) return;
  const bool was_oldest = it == flights.begin();
  flights.erase(it);
  // With starts 10 and 20 in flight, ending 10 makes 20 the oldest, while ending 20 first leaves
  // 10 in place. When none remain there is no start to store, and the count of 0 hides the old
  // one.
  if (was_oldest && !flights.empty()) {
    entry->oldest_flight.store(flights.front().time_since_epoch().count(),
                               std::memory_order_relaxed);
  }
  entry->flying.fetch_sub(1, std::memory_order_release);
}

}  // namespace platform::metrics

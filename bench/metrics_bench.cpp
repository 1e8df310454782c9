// What the self-metrics cost: the calls one run makes (start, one query
// answer, one delivery answer, end), with metrics off and on, on one thread
// and on several at once; and one scrape of 10,000 entries.
//
// The "off" benchmarks must run before any "on" one enables metrics for
// the process; they are registered first, and refuse to run otherwise.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/platform/metrics/recorder.h"

namespace {

using namespace platform::metrics;
using platform::cron::RunResult;

// The kinds of job, as the service names them.
constexpr JobKind kLinks = 0;
constexpr JobKind kCallStats = 1;

// The series of the two peers of a run, made once as the service makes
// them at registration (nullptr while metrics are off).
struct Peers {
  Recorder::OriginSeries* prometheus = nullptr;
  Recorder::OriginSeries* noc = nullptr;
};
Peers PeersOf(Recorder* r) {
  if (r == nullptr) return {};
  return {r->AddOrigin("http://127.0.0.1:9090"), r->AddOrigin("https://noc.example:443")};
}

Entry* AddEntry(Recorder* r, JobKind kind, size_t index, std::string_view name, EntryState state) {
  return r ? r->AddEntry(kind, std::to_string(index), name, state) : nullptr;
}

// The service's Recorder when metrics are on: one for the process.
Recorder& OnRecorder() {
  static Recorder recorder("bench", {"links", "callStats"});
  return recorder;
}

// What the service counts in one run: its start and end at the run
// boundary, and, around its transport, one query and one delivery.
void OneRun(Recorder* r, const Peers& peers, Entry* e, JobKind kind) {
  RunStarted(e, 0.0004, 60.0);
  if (r != nullptr) r->QueryAnswered(peers.prometheus, 200, 0.002);
  if (r != nullptr) r->DeliveryAnswered(peers.noc, kind, 200, 0.02);
  RunEnded(e, RunResult::kSuccess, 0.012, 1718000000.0);
}

void BM_RunMetricsOff(benchmark::State& state) {
  Recorder* r = nullptr;
  Entry* e = AddEntry(r, kLinks, 0, "trunk-a", EntryState::kScheduled);
  const Peers peers = PeersOf(r);
  for (auto _ : state) OneRun(r, peers, e, kLinks);
}
BENCHMARK(BM_RunMetricsOff);

// Each thread runs its own entry, as runs of different jobs do; they share
// the per-kind in-flight gauge and histograms and the per-code counters.
void BM_RunMetricsOn(benchmark::State& state) {
  Recorder* r = &OnRecorder();
  static std::vector<Entry*> entries = [r] {
    std::vector<Entry*> v;
    for (size_t i = 0; i < 64; ++i) v.push_back(AddEntry(r, kLinks, i, "link", EntryState::kScheduled));
    return v;
  }();
  Entry* e = entries[static_cast<size_t>(state.thread_index()) % entries.size()];
  const Peers peers = PeersOf(r);
  for (auto _ : state) OneRun(r, peers, e, kLinks);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunMetricsOn)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

// A scrape: building the whole /metrics body for `range(0)` entries, half
// of each kind, every entry with runs of each result.
void BM_Scrape(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  Recorder r("bench", {"links", "callStats"});
  for (size_t i = 0; i < n; ++i) {
    const JobKind kind = i % 2 ? kCallStats : kLinks;
    Entry* e = r.AddEntry(kind, std::to_string(i / 2), "site-" + std::to_string(i), EntryState::kScheduled);
    for (RunResult result : {RunResult::kSuccess, RunResult::kFailure, RunResult::kFault}) {
      RunStarted(e, 0.001);
      RunEnded(e, result, 0.02, 1718000000.0 + static_cast<double>(i));
    }
    RunSkipped(e);
  }
  for (int code : {200, 400, 500, 503, -1}) {
    Recorder::OriginSeries* origin = r.AddOrigin("https://noc.example:443");
    r.QueryAnswered(origin, code, 0.01);
    r.DeliveryAnswered(origin, kLinks, code, 0.01);
    r.DeliveryAnswered(origin, kCallStats, code, 0.01);
  }
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string body = r.Exposition();
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Scrape)->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// Next-run computation: a typical expression, which should take well under
// 2 µs, and one that never matches, which searches its whole five-year
// window and should stay under 1 ms. Both in a zone with clock changes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

#include "internal/platform/cron/next.h"
#include "internal/platform/cron/parse.h"

namespace {

using platform::cron::Next;
using platform::cron::Parse;
using platform::cron::Schedule;

constexpr std::time_t kStart = 1'714'557'600;  // 2024-05-01T10:00:00Z

// References spread over a day, so that every branch of the search is hit.
void NextFrom(benchmark::State& state, const char* expr) {
  const Schedule s = *Parse(expr);
  std::time_t after = kStart;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Next(s, after));
    after += 7;
    if (after > kStart + 86'400) after = kStart;
  }
}

void BM_NextEveryFiveMinutes(benchmark::State& state) { NextFrom(state, "0 */5 * * * *"); }
BENCHMARK(BM_NextEveryFiveMinutes);

void BM_NextWeekdayMornings(benchmark::State& state) { NextFrom(state, "0 30 9 * * mon-fri"); }
BENCHMARK(BM_NextWeekdayMornings);

void BM_NextEverySecond(benchmark::State& state) { NextFrom(state, "* * * * * *"); }
BENCHMARK(BM_NextEverySecond);

void BM_NextNeverMatches(benchmark::State& state) { NextFrom(state, "0 0 0 30 2 *"); }
BENCHMARK(BM_NextNeverMatches)->Unit(benchmark::kMicrosecond);

void BM_Parse(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Parse("0 0,30 9-17 * jan-jun mon-fri"));
}
BENCHMARK(BM_Parse);

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

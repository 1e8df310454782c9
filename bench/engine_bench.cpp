// The run engine's own cost per run: whole link-status runs (one query, one
// delivery) as coroutines on the engine's loops, against a loopback peer
// that answers both. Batches of `range(0)` runs are started at once, as
// the scheduler starts every run due in one second. The peer runs on
// threads of its own; the counter loop_cpu_us_per_run is the CPU of the
// loop threads alone, read on each loop, per run.
#include <benchmark/benchmark.h>
#include <time.h>

#include <asio/co_spawn.hpp>

#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "internal/entities/links/worker.h"
#include "internal/platform/engine/engine.h"
#include "internal/platform/http/client.h"
#include "tests/support/loopback_peer.h"

namespace {

using platform::engine::Engine;

constexpr char kVector[] =
    R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"sbc-1"},"value":[1718020800,"6"]}]}})";

double LoopsCpuSeconds(Engine& engine) {
  double total = 0;
  for (std::size_t i = 0; i < engine.size(); ++i) {
    platform::engine::RunOn(engine.Executor(i), [&total] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    });
  }
  return total;
}

void BM_EngineLinkRuns(benchmark::State& state) {
  platform::http::GlobalInit();
  testsupport::LoopbackPeer peer([](const testsupport::Received& r, int) {
    if (r.target.rfind("/api/v1/query", 0) == 0) {
      return testsupport::Answer(200, "OK", kVector, {{"Content-Type", "application/json"}});
    }
    return testsupport::Answer(200, "OK");
  });
  // P2K_BENCH_PEER names another peer that answers both (nginx of the perf
  // harness, say), to leave the test peer's own cost out.
  const char* other = std::getenv("P2K_BENCH_PEER");
  const std::string base = other != nullptr ? other : peer.Url();
  appconfig::Link link;
  link.Prometheus = base;
  link.Query = "link_state";
  link.Siteuuid = "0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e";
  link.Linkid = "trunk-a";
  link.Source = "edge-1";
  link.ExportTargets = {{"http", base, "post", "kivo", {}}};

  const entities::Peers peers{platform::http::CurrentTransport(), platform::http::QueryPool(),
                              platform::http::DeliveryPool()};
  Engine& engine = platform::engine::Default();
  engine.Start();
  const auto batch = static_cast<std::size_t>(state.range(0));
  // Warm-up: connections opened, handles made.
  if (!platform::engine::BlockOn(links::Worker(link, false, peers))) state.SkipWithError("run failed");
  const double cpu_before = LoopsCpuSeconds(engine);
  for (auto _ : state) {
    std::vector<std::future<platform::Status>> runs;
    runs.reserve(batch);
    for (std::size_t i = 0; i < batch; ++i) {
      runs.push_back(platform::engine::Spawn(engine.Executor(i), links::Worker(link, false, peers)));
    }
    for (auto& run : runs) {
      if (!run.get()) state.SkipWithError("run failed");
    }
  }
  const double cpu = LoopsCpuSeconds(engine) - cpu_before;
  const auto runs = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  state.SetItemsProcessed(static_cast<int64_t>(runs));
  state.counters["loop_cpu_us_per_run"] = runs > 0 ? cpu * 1e6 / runs : 0;
}
BENCHMARK(BM_EngineLinkRuns)->Arg(1)->Arg(64)->Arg(512)->Arg(2048)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// The cost of one delivery's own work: the document's JSON text, and a whole
// delivery over a reused loopback connection. The peer runs on its own
// thread, so the CPU column is the delivering thread's alone.
#include <benchmark/benchmark.h>

#include "internal/exporter/exporter.h"
#include "internal/models/json.h"
#include "internal/platform/http/client.h"
#include "tests/support/loopback_peer.h"
#include "internal/platform/engine/engine.h"

namespace {

// Only the links list is filled here and only the calls list in CallsDoc, so each encoder
// benchmark times one record of one kind.
models::KivoExport LinksDoc() {
  models::Statisticslink l;
  l.Linkstat = {"0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e", "trunk-a", "sip", "edge-1", "core-1",
                "Normal", "sbc-1:9100"};
  return {{l}, {}};
}

models::KivoExport CallsDoc() {
  models::Statisticscall c;
  c.Callstat = {"0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e", "Minor", "12", "340"};
  return {{}, {c}};
}

void BM_ToJsonLinks(benchmark::State& state) {
  const auto doc = LinksDoc();
  for (auto _ : state) benchmark::DoNotOptimize(models::ToJson(doc));
}
BENCHMARK(BM_ToJsonLinks);

void BM_ToJsonCalls(benchmark::State& state) {
  const auto doc = CallsDoc();
  for (auto _ : state) benchmark::DoNotOptimize(models::ToJson(doc));
}
BENCHMARK(BM_ToJsonCalls);

void BM_DeliveryReusedConnection(benchmark::State& state) {
  platform::http::GlobalInit();
  testsupport::LoopbackPeer server(
      [](const testsupport::Received&, int) { return testsupport::Answer(200, "OK"); });
  appconfig::ExportTarget target{"http", server.Url(), "post", "kivo", {"basic", "u", "p"}};
  const std::string url = server.Url("/kivo/KivoNOC/statistics/site/links");
  const auto doc = LinksDoc();
  // This untimed delivery opens the connection that the timed ones reuse. If it fails, the loop
  // below runs no iterations, because SkipWithError ends the measurement.
  if (!platform::engine::BlockOn(exporter::Exporter(target, url, doc, false, platform::http::CurrentTransport(), platform::http::DeliveryPool()))) state.SkipWithError("delivery failed");
  for (auto _ : state) {
    if (!platform::engine::BlockOn(exporter::Exporter(target, url, doc, false, platform::http::CurrentTransport(), platform::http::DeliveryPool()))) {
      state.SkipWithError("delivery failed");
      // SkipWithError does not leave a loop already running, so the break is needed.
      break;
    }
  }
  // A count of 1 shows that the untimed delivery and every timed one shared a connection; a higher
  // one means the figure includes connection set-up.
  state.counters["connections"] = server.Connections();
  // The peer ends with this function, so the pool must not keep idle connections to it.
  platform::http::CloseIdleConnections(platform::http::DeliveryPool());
}
// Wall time sets the iteration count, since a delivery spends part of its time waiting on the
// peer's thread.
BENCHMARK(BM_DeliveryReusedConnection)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

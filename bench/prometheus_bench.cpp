// The per-query work of the query step that does not wait on the network:
// encoding the form, decoding the reply, writing the value text.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/platform/prometheus/client.h"
#include "internal/platform/prometheus/form.h"
#include "internal/platform/prometheus/reply.h"
#include "internal/platform/prometheus/value_text.h"

namespace {

using namespace platform::prometheus;

// Builds a reply with as many series as asked, differing in instance and value: for 2 samples,
// sbc-0 has "0.000000" and sbc-1 has "1.250000", as std::to_string writes six decimals.
std::string VectorReply(int samples) {
  std::string body = R"({"status":"success","data":{"resultType":"vector","result":[)";
  for (int i = 0; i < samples; ++i) {
    if (i) body += ",";
    body += R"({"metric":{"__name__":"link_state","instance":"sbc-)" + std::to_string(i) +
            R"(:9100","job":"sbc","link":"trunk-a"},"value":[1718020800.5,")" +
            std::to_string(i * 1.25) + R"("]})";
  }
  return body + "]}}";
}

void BM_DecodeReply(benchmark::State& state) {
  const std::string body = VectorReply(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto result = DecodeReply(200, body);
    benchmark::DoNotOptimize(result);
  }
  // Bytes per second let the three reply sizes be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeReply)->Arg(1)->Arg(100)->Arg(10000);

void BM_ValueText(benchmark::State& state) {
  // The mix covers a whole number, one that needs 17 digits, a very large and a very small one,
  // and a fraction.
  const double values[] = {6, 0.30000000000000004, 1e21, 1e-7, 1718020800.5};
  for (auto _ : state) {
    for (double v : values) benchmark::DoNotOptimize(ValueText(v));
  }
  // The 5 is the length of `values` and has to change with it.
  state.SetItemsProcessed(state.iterations() * 5);
}
BENCHMARK(BM_ValueText);

void BM_EncodeForm(benchmark::State& state) {
  // Client and time are made once, outside the loop, so only the encoding is timed and each pass
  // encodes the same input.
  const Client client = NewClient("http://127.0.0.1:9090/?timeout=5s").value();
  const auto at = std::chrono::system_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(EncodeForm(
        client, R"(sum by (instance) (rate(link_errors_total{link="trunk-a"}[5m])))", at));
  }
}
BENCHMARK(BM_EncodeForm);

}  // namespace

BENCHMARK_MAIN();

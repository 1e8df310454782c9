// Decoding a large configuration file against libyaml's bare event parse of
// the same bytes: the decoder's own work (nodes, schema walk, texts) should
// cost no more than the parse it builds on.

#include <benchmark/benchmark.h>
#include <yaml.h>

#include <cstdlib>
#include <string>

#include "internal/appconfig/decode.h"

namespace {

// 10,000 link entries, each with two export targets carrying credentials.
const std::string& LargeConfig() {
  // Built on the first call and kept for the whole process, so both benchmarks read the same bytes
  // and neither times the building.
  static const std::string yaml = [] {
    std::string out = "logLevel: info\nlinks:\n";
    // BM_Decode checks for this same number of links, so the two have to change together.
    for (int i = 0; i < 10'000; ++i) {
      const std::string n = std::to_string(i);
      // The leading spaces inside these literals are the YAML nesting: list items at two, their
      // keys at four, target keys at eight and credentials at ten.
      out += "  - cron: '0 */5 * * * *'\n"
             "    prometheus: http://prometheus-" + n + ".example:9090\n"
             "    query: link_state{link='trunk-" + n + "'}\n"
             "    siteuuid: 0d5b7c1e-2f3a-4b6c-9d8e-" + n + "\n"
             "    linkid: trunk-" + n + "\n"
             "    linktype: sip\n"
             "    source: edge-" + n + "\n"
             "    dest: core-" + n + "\n"
             "    exportTargets:\n";
      for (int t = 0; t < 2; ++t) {
        out += "      - type: http\n"
               "        url: https://noc-" + std::to_string(t) + ".example:8443\n"
               "        method: post\n"
               "        name: kivo\n"
               "        auth:\n"
               "          type: basic\n"
               "          username: statistics\n"
               "          password: s3cret-" + n + "\n";
      }
    }
    return out;
  }();
  return yaml;
}

void BM_LibyamlEvents(benchmark::State& state) {
  const std::string& yaml = LargeConfig();
  for (auto _ : state) {
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) std::abort();
    // libyaml keeps a pointer to this text and does not copy it, so the text must outlive the
    // parser; the static string does.
    yaml_parser_set_input_string(
        &parser, reinterpret_cast<const unsigned char*>(yaml.data()),
        yaml.size());
    std::size_t events = 0;
    for (bool done = false; !done;) {
      yaml_event_t event;
      if (!yaml_parser_parse(&parser, &event)) std::abort();
      // The type is read before the event is deleted, since deleting clears it. The stream end is
      // the last event of a well-formed input, and any parse error aborts.
      done = event.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&event);
      ++events;
    }
    yaml_parser_delete(&parser);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_LibyamlEvents)->Unit(benchmark::kMillisecond);

void BM_Decode(benchmark::State& state) {
  const std::string& yaml = LargeConfig();
  for (auto _ : state) {
    auto config = appconfig::Decode(yaml);
    // Checking the link count as well keeps a decoder that drops entries from passing as a fast
    // one. The config is destroyed inside the loop, so freeing it is part of the measured time.
    if (!config || config->Links.size() != 10'000) std::abort();
    benchmark::DoNotOptimize(config);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * yaml.size()));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// A real Prometheus scrapes the metrics endpoint every second; the test
// reads back through its HTTP API what it stored. The endpoint's loop runs
// on a thread of its own here, since the test thread waits on Prometheus.
#include <gtest/gtest.h>
#include <simdjson.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <tuple>

#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include "internal/platform/metrics/recorder.h"
#include "internal/platform/metrics/server.h"
#include "tests/support/prometheus_server.h"
#include "tests/support/status.h"

using testsupport::IsOk;

namespace {

using namespace platform::metrics;
using platform::cron::RunResult;
// The kinds of job, as the service names them.
constexpr JobKind kLinks = 0;
// The numbers are positions in the list of names given to the Recorder: 0 shows up as kind
// "links", 1 as "callStats".
constexpr JobKind kCallStats = 1;
using namespace std::chrono_literals;

using Labels = std::map<std::string, std::string>;

// The instant vector `query` evaluates to now, as label sets to value
// texts; empty when the query fails.
std::map<Labels, std::string> Query(const testsupport::PrometheusServer& prom, const std::string& query) {
  // The PromQL text holds characters such as `{`, `"` and spaces, so it must be URL-encoded to
  // pass as one parameter.
  const std::string answer =
      testsupport::HttpGet(prom.port(), "/api/v1/query?query=" + testsupport::UrlEncode(query));
  // The answer still carries its HTTP head; the JSON starts 4 bytes after the start of the blank
  // line's CRLFCRLF.
  const size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(answer.substr(body + 4)).get(doc)) return {};
  std::map<Labels, std::string> out;
  simdjson::dom::array result;
  // A lookup in simdjson passes an earlier error on, so a missing "data" or "result" ends here as
  // an empty map.
  if (doc["data"]["result"].get(result)) return {};
  for (simdjson::dom::element series : result) {
    Labels labels;
    for (auto field : series["metric"].get_object()) {
      // Key and value are views into the parser's memory, which ends with this call, hence the
      // copies.
      labels[std::string(field.key)] = std::string(field.value.get_string().value());
    }
    // A sample is a pair [time, "value"]; index 1 is the value, sent as a string and kept as text.
    out[labels] = std::string(series["value"].at(1).get_string().value());
  }
  return out;
}

// Queries until `done` holds for the answer, at most 20 s (a scrape each
// second, and Prometheus needs a moment to start scraping).
std::map<Labels, std::string> QueryUntil(const testsupport::PrometheusServer& prom, const std::string& query,
                                         const std::function<bool(const std::map<Labels, std::string>&)>& done) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  std::map<Labels, std::string> got;
  while (std::chrono::steady_clock::now() < end) {
    // When time runs out the last answer is returned, so the caller's comparison shows what was
    // there instead.
    got = Query(prom, query);
    if (done(got)) break;
    std::this_thread::sleep_for(200ms);
  }
  return got;
}

// What Prometheus holds for a query, keyed by a few of its labels.
std::map<std::string, std::string> ByLabels(const std::map<Labels, std::string>& got,
                                            std::initializer_list<const char*> keys) {
  std::map<std::string, std::string> out;
  for (const auto& [labels, value] : got) {
    std::string key;
    // A label the series lacks becomes "-": kind "links" without an entry gives "links|-".
    for (const char* k : keys) key += (key.empty() ? "" : "|") + (labels.contains(k) ? labels.at(k) : "-");
    // Series with equal keys overwrite each other, so `keys` must name enough labels to tell them
    // apart.
    out[key] = value;
  }
  return out;
}

TEST(Scrape, PrometheusStoresCountsAndLabelsAsRecorded) {
  // The link's name holds every character the text format must escape.
  const std::string odd_name = "trunk \"a\"\\b\nc";
  Recorder r("1.0.0-test", {"links", "callStats"});
  Entry* link = r.AddEntry(kLinks, "0", odd_name, EntryState::kScheduled);
  Entry* calls = r.AddEntry(kCallStats, "1", "site-calls", EntryState::kScheduled);
  // A rejected entry counts in prom2kivo_entries but gets no run series.
  r.AddEntry(kLinks, "1", "bad-cron", EntryState::kRejected);
  for (int i = 0; i < 5; ++i) {
    RunStarted(link, 0.001);
    // Successes end at .5, 1.5 and 2.5 s past 1718000000, the two failures at .5 again, so the
    // last success is 1718000002.5.
    RunEnded(link, i < 3 ? RunResult::kSuccess : RunResult::kFailure, 0.05, 1718000000.5 + (i < 3 ? i : 0));
  }
  RunStarted(calls, 0.001);
  RunEnded(calls, RunResult::kFault, 0.05, 1718000100);
  // Skipped runs have no start or end, so they add to "skipped" but not to the duration count.
  for (int i = 0; i < 4; ++i) RunSkipped(calls);
  Recorder::OriginSeries* origin = r.AddOrigin("https://noc.example:443");
  r.QueryAnswered(origin, 200, 0.01);
  // The status -1 is exported as code "error".
  r.DeliveryAnswered(origin, kLinks, -1, 0.01);

  asio::io_context io;
  ServerOptions options;
  // The recorder is captured by reference and must outlive the server.
  options.exposition = [&r] { return r.Exposition(); };
  auto server = Listen(io.get_executor(), "127.0.0.1:0", options);
  ASSERT_TRUE(IsOk(server));
  // The system chose the port; it is read before the loop's thread starts, while no other thread
  // uses the server.
  const int port = (*server)->endpoint().port();
  std::thread loop([&io] { io.run(); });

  testsupport::PrometheusServer prom(
      "global:\n  scrape_interval: 1s\n  evaluation_interval: 1m\n"
      "scrape_configs:\n  - job_name: prom2kivo\n    static_configs:\n"
      "      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n");

  // Two scheduled entries times five results make ten series. Everything was recorded before
  // Prometheus started, so once these are stored the queries below need no waiting.
  const auto runs = QueryUntil(prom, "prom2kivo_runs_total", [](const auto& got) { return got.size() == 10; });
  EXPECT_EQ(ByLabels(runs, {"kind", "entry", "name", "result"}),
            (std::map<std::string, std::string>{
                {"links|0|" + odd_name + "|success", "3"},
                {"links|0|" + odd_name + "|failure", "2"},
                {"links|0|" + odd_name + "|fault", "0"},
                {"links|0|" + odd_name + "|skipped", "0"},
                {"links|0|" + odd_name + "|stopped", "0"},
                {"callStats|1|site-calls|success", "0"},
                {"callStats|1|site-calls|failure", "0"},
                {"callStats|1|site-calls|fault", "1"},
                {"callStats|1|site-calls|skipped", "4"},
                {"callStats|1|site-calls|stopped", "0"},
            }));
  // Prometheus adds these two labels itself, from job_name and the target's address.
  for (const auto& [labels, value] : runs) {
    EXPECT_EQ(labels.at("job"), "prom2kivo");
    EXPECT_EQ(labels.at("instance"), "127.0.0.1:" + std::to_string(port));
  }

  // Only a success moves this time: the calls entry, which ended in a fault, stays at 0.
  EXPECT_EQ(ByLabels(Query(prom, "prom2kivo_last_success_timestamp_seconds"), {"kind", "entry", "name"}),
            (std::map<std::string, std::string>{{"links|0|" + odd_name, "1718000002.5"},
                                                {"callStats|1|site-calls", "0"}}));
  // The filter drops the pairs of kind and state that have no entries.
  EXPECT_EQ(ByLabels(Query(prom, "prom2kivo_entries > 0"), {"kind", "state"}),
            (std::map<std::string, std::string>{{"links|scheduled", "1"},
                                                {"links|rejected", "1"},
                                                {"callStats|scheduled", "1"}}));
  EXPECT_EQ(ByLabels(Query(prom, "prom2kivo_build_info"), {"version"}),
            (std::map<std::string, std::string>{{"1.0.0-test", "1"}}));
  EXPECT_EQ(ByLabels(Query(prom, "prom2kivo_deliveries_total"), {"kind", "code", "origin"}),
            (std::map<std::string, std::string>{{"links|error|https://noc.example:443", "1"}}));
  EXPECT_EQ(ByLabels(Query(prom, "prom2kivo_run_duration_seconds_count"), {"kind"}),
            (std::map<std::string, std::string>{{"links", "5"}, {"callStats", "1"}}));
  EXPECT_EQ(Query(prom, "process_start_time_seconds").size(), 1u);
  // Prometheus writes `up` itself for each target: 1 means that the last scrape succeeded.
  EXPECT_EQ(ByLabels(Query(prom, "up"), {"job"}), (std::map<std::string, std::string>{{"prom2kivo", "1"}}));

  // Later runs show in later scrapes.
  RunStarted(link, 0);
  RunEnded(link, RunResult::kSuccess, 0.05, 1718000300);
  // Scrapes from before this run still give 3, so the wait is for the value 4, not just for a
  // series.
  const auto later = QueryUntil(prom, R"(prom2kivo_runs_total{kind="links",result="success"})",
                                [](const auto& got) { return got.size() == 1 && got.begin()->second == "4"; });
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later.begin()->second, "4");

  // The server is destroyed on the loop's own thread, where its handlers run, so none of them can
  // be running meanwhile; stop() then lets run() return.
  asio::post(io, [&] {
    server->reset();
    io.stop();
  });
  // The thread uses `io` by reference, and destroying a std::thread that was not joined ends the
  // program.
  loop.join();
}

}  // namespace

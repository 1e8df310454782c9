// The service counts every exchange of a run around its transport: each
// query and each delivery once, by status, deliveries by the kind of job
// whose transport sent them; an exchange without answer as "error".
#include "cmd/svc/counting.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cmd/svc/jobs.h"
#include "internal/platform/clock/clock.h"
#include "internal//entities/links/worker.h"
#include "internal/platform/engine/engine.h"
#include "tests/support/builders.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"

namespace svc {
namespace {

namespace http = platform::http;
using testsupport::Canned;
using testsupport::LoopbackPeer;

constexpr char kVector[] =
    R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"sbc-1"},"value":[1718020800,"6"]}]}})";

// The exchange series of `r`'s page whose value is not 0, by series.
std::map<std::string, std::string> Exchanges(const platform::metrics::Recorder& r) {
  std::map<std::string, std::string> out;
  const std::string text = r.Exposition();
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with("prom2kivo_queries_total") && !line.starts_with("prom2kivo_deliveries_total") &&
        !line.starts_with("prom2kivo_query_duration_seconds_count") &&
        !line.starts_with("prom2kivo_delivery_duration_seconds_count")) {
      continue;
    }
    const std::size_t space = line.rfind(' ');
    if (line.substr(space + 1) != "0") out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// The origin is the URL's scheme, host and port, never its user
// information; the port is the scheme's when the URL names none.
TEST(OriginOf, SchemeHostAndPort) {
  struct Case {
    std::string_view url, want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9090/api/v1/query?x=1", "http://127.0.0.1:9090"},
      {"https://user:secret@NOC.example/kivo/KivoNOC/statistics/s/links", "https://noc.example:443"},
      {"http://noc.example", "http://noc.example:80"},
      {"http://[::1]:8080/x", "http://[::1]:8080"},
      {"not a url", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OriginOf(c.url), c.want) << c.url;
}

// An exchange with an origin the configuration does not name counts as
// "other", so the label stays bounded by the configuration.
TEST(Origins, UnnamedOriginsCountAsOther) {
  platform::metrics::Recorder recorder("t", JobKinds());
  appconfig::AppConfig config;
  config.CallStats.resize(1);
  config.CallStats[0].Prometheus = "http://u:p@127.0.0.1:9090/prom";
  const Origins origins(recorder, plan::Compile(config, std::chrono::system_clock::now()));
  recorder.QueryAnswered(origins.For("http://127.0.0.1:9090/prom/api/v1/query"), 200, 0.1);
  recorder.QueryAnswered(origins.For("http://elsewhere.example/api/v1/query"), 200, 0.1);
  recorder.QueryAnswered(origins.For("::"), 200, 0.1);
  EXPECT_EQ(Exchanges(recorder),
            (std::map<std::string, std::string>{
                {R"(prom2kivo_queries_total{code="200",origin="http://127.0.0.1:9090"})", "1"},
                {R"(prom2kivo_queries_total{code="200",origin="other"})", "2"},
                {R"(prom2kivo_query_duration_seconds_count{origin="http://127.0.0.1:9090"})", "1"},
                {R"(prom2kivo_query_duration_seconds_count{origin="other"})", "2"}}));
  EXPECT_EQ(recorder.Exposition().find("u:p"), std::string::npos);
}

TEST(CountingTransport, CountsQueriesAndDeliveriesOfItsKind) {
  // The query falls back to GET once (405); the first target accepts, the
  // second rejects, so the run ends there.
  LoopbackPeer peer({
      {"POST", "/api/v1/query", Canned(405)},
      {"GET", "/api/v1/query*", Canned(200, kVector, "application/json")},
      {"", "/ok/*", Canned(200)},
      {"", "/no/*", Canned(503)},
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  const std::string prom = "origin=\"" + peer.Url() + "\"";
  const std::string gone = "origin=\"" + refused + "\"";
  struct Case {
    std::string name;
    platform::metrics::JobKind kind;
    std::vector<std::string> targets;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"links: accepted, then rejected",
       kLinkJobs,
       {peer.Url("/ok"), peer.Url("/no"), peer.Url("/ok")},
       {{R"(prom2kivo_queries_total{code="405",)" + prom + "}", "1"},
        {R"(prom2kivo_queries_total{code="200",)" + prom + "}", "1"},
        {R"(prom2kivo_deliveries_total{code="200",kind="links",)" + prom + "}", "1"},
        {R"(prom2kivo_deliveries_total{code="503",kind="links",)" + prom + "}", "1"},
        {"prom2kivo_query_duration_seconds_count{" + prom + "}", "2"},
        {"prom2kivo_delivery_duration_seconds_count{" + prom + "}", "2"}}},
      {"call statistics' transport, no answer",
       kCallStatJobs,
       {refused},
       {{R"(prom2kivo_queries_total{code="405",)" + prom + "}", "1"},
        {R"(prom2kivo_queries_total{code="200",)" + prom + "}", "1"},
        {R"(prom2kivo_deliveries_total{code="error",kind="callStats",)" + gone + "}", "1"},
        {"prom2kivo_query_duration_seconds_count{" + prom + "}", "2"},
        {"prom2kivo_delivery_duration_seconds_count{" + gone + "}", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::metrics::Recorder recorder("t", JobKinds());
    appconfig::AppConfig config;
    config.Links = {testsupport::MakeLink(peer.Url(), "up", {})};
    for (const std::string& url : c.targets) {
      config.Links[0].ExportTargets.push_back(testsupport::KivoTarget(url));
    }
    const plan::Plan compiled = plan::Compile(config, std::chrono::system_clock::now());
    const Origins origins(recorder, compiled);
    const platform::clock::HostClock clock;
    CountingTransport counting(http::CurrentTransport(), recorder, origins, c.kind,
                               http::DeliveryPool(), clock);
    const entities::Peers peers{counting, http::QueryPool(), http::DeliveryPool(), clock};
    EXPECT_FALSE(platform::engine::BlockOn(links::Worker(*compiled.links[0], false, peers)));
    EXPECT_EQ(Exchanges(recorder), c.want);
  }
}

}  // namespace
}  // namespace svc

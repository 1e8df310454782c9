// The service counts every exchange of a run around its transport: each
// query and each delivery once, by status, deliveries by the kind of job
// whose transport sent them; an exchange without answer as "error".
#include "cmd/svc/counting.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cmd/svc/jobs.h"
#include "internal/entities/links/worker.h"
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
    if (!line.starts_with("prom2kivo_queries_total") && !line.starts_with("prom2kivo_deliveries_total")) {
      continue;
    }
    const std::size_t space = line.rfind(' ');
    if (line.substr(space + 1) != "0") out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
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
       {{R"(prom2kivo_queries_total{code="405"})", "1"},
        {R"(prom2kivo_queries_total{code="200"})", "1"},
        {R"(prom2kivo_deliveries_total{code="200",kind="links"})", "1"},
        {R"(prom2kivo_deliveries_total{code="503",kind="links"})", "1"}}},
      {"call statistics' transport, no answer",
       kCallStatJobs,
       {refused},
       {{R"(prom2kivo_queries_total{code="405"})", "1"},
        {R"(prom2kivo_queries_total{code="200"})", "1"},
        {R"(prom2kivo_deliveries_total{code="error",kind="callStats"})", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::metrics::Recorder recorder("t", JobKinds());
    CountingTransport counting(http::CurrentTransport(), recorder, c.kind, http::DeliveryPool());
    const entities::Peers peers{counting, http::QueryPool(), http::DeliveryPool()};
    std::vector<appconfig::ExportTarget> targets;
    for (const std::string& url : c.targets) targets.push_back(testsupport::KivoTarget(url));
    const appconfig::Link link = testsupport::MakeLink(peer.Url(), "up", targets);
    EXPECT_FALSE(platform::engine::BlockOn(links::Worker(link, false, peers)));
    EXPECT_EQ(Exchanges(recorder), c.want);
  }
}

}  // namespace
}  // namespace svc

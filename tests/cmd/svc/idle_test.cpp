#include "cmd/svc/idle.h"

#include <gtest/gtest.h>

#include <string_view>

#include "internal/platform/cron/verdict.h"
#include "internal/platform/http/idle_age.h"
#include "tests/support/builders.h"
#include "tests/support/zone.h"

namespace svc {
namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

// 2024-05-01 10:00:00.5 UTC, a Wednesday.
const auto kNow = std::chrono::system_clock::from_time_t(1714557600) + 500ms;

class LongestGapTest : public testsupport::ZoneTest {};

TEST_F(LongestGapTest, OfTheFirstRuns) {
  UseZone("UTC0");
  struct Case {
    std::string_view expr;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {"* * * * * *", 1s},
      {"*/5 * * * * *", 5s},
      {"0 */2 * * * *", 120s},
      {"0 */5 * * * *", 300s},
      {"@every 90s", 90s},
      {"0 0,1,30 * * * *", 29 * 60s},  // uneven: the longest gap counts
      {"0 0 9-17 * * *", 3600s},       // stops at the first gap past the bound
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    const platform::cron::Verdict v = platform::cron::Judge(c.expr, kNow);
    ASSERT_EQ(v.kind, platform::cron::Verdict::Kind::kScheduled);
    EXPECT_EQ(LongestGap(v.schedule, *v.first, http::kMaxIdleAge), c.want);
  }
}

// Each pool's idle age follows the origins it serves: the query pool by the
// Prometheus addresses, the delivery pool by the export targets.
class KeepConnectionsTest : public testsupport::ZoneTest {};

TEST_F(KeepConnectionsTest, EachPoolByItsOwnOrigins) {
  UseZone("UTC0");
  appconfig::AppConfig config;
  auto sparse = testsupport::MakeLink("http://prom:9090", "up",
                                      {testsupport::KivoTarget("https://noc.example/api")});
  sparse.Cron = "0 */2 * * * *";
  auto frequent = testsupport::MakeStat("http://prom:9090", {testsupport::Node("s", "a", "c", "q")},
                                        {testsupport::KivoTarget("https://other.example")});
  auto rejected = testsupport::MakeLink("http://rare:9090", "up",
                                        {testsupport::KivoTarget("https://rare.example")});
  rejected.Cron = "not a schedule";
  config.Links = {sparse, rejected};
  config.CallStats = {frequent};
  http::Pool queries(http::PoolSettings{.max_idle_age = 90s});
  http::Pool deliveries(http::PoolSettings{.max_idle_age = 90s});
  KeepConnectionsForSchedules(plan::Compile(config, kNow), queries, deliveries);
  EXPECT_EQ(queries.max_idle_age(), 90s);  // prom:9090 is also asked every second
  EXPECT_EQ(deliveries.max_idle_age(), 135s);
}

}  // namespace
}  // namespace svc

// Two instances under one election key, each with its status page: the
// one that leads shows "leader": true and its entries by their own state,
// the other "leader": false and every entry as standby.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/support/etcd_server.h"
#include "tests/support/metrics_port.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"  // HttpGet

namespace {

using namespace std::chrono_literals;

// Cuts at the blank line that ends the HTTP headers. An answer without one gives "", which holds
// neither leader text, so the polling below simply tries again.
std::string Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

TEST(StatusPageUnderElection, TheStandbyShowsEveryEntryAsStandby) {
  testsupport::EtcdServer etcd;
  const std::string path = testsupport::MakeTempDir() + "/config.yaml";
  // The space at the end of the second schedule is what gets that entry rejected. The other is due
  // hourly, so ok, failing and stalled can stay 0 while the test runs.
  testsupport::WriteFile(path, "leaderElection:\n  endpoints: [" + etcd.url() +
                                   "]\n  key: status-test\n  ttl: 2s\n"
                                   "links:\n  - {cron: '@every 1h', linkid: hourly}\n"
                                   "  - {cron: '@every 1h ', linkid: rejected}\n");
  // Port 0 lets the system choose, so both instances can listen on one host; MetricsPort then
  // gives the port each got.
  testsupport::Child a({P2K_BINARY, "-config", path}, {"PROM2KIVO_METRICS_ADDRESS=127.0.0.1:0"});
  testsupport::Child b({P2K_BINARY, "-config", path}, {"PROM2KIVO_METRICS_ADDRESS=127.0.0.1:0"});
  const int port_a = testsupport::MetricsPort(a);
  const int port_b = testsupport::MetricsPort(b);
  ASSERT_NE(port_a, 0) << a.Err();
  ASSERT_NE(port_b, 0) << b.Err();

  std::string leader, standby;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    const std::string ja = Body(testsupport::HttpGet(port_a, "/api/v1/status"));
    const std::string jb = Body(testsupport::HttpGet(port_b, "/api/v1/status"));
    const bool a_leads = ja.find("\"leader\":true") != std::string::npos;
    const bool b_leads = jb.find("\"leader\":true") != std::string::npos;
    // Exactly one page must claim the lead and a page must also say false: an instance that has
    // not answered yet gives "" and would otherwise pass for the standby.
    if (a_leads != b_leads && (ja.find("\"leader\":false") != std::string::npos ||
                               jb.find("\"leader\":false") != std::string::npos)) {
      leader = a_leads ? ja : jb;
      standby = a_leads ? jb : ja;
      break;
    }
    std::this_thread::sleep_for(200ms);
  }
  // Still empty if 30 s went by without such a pair.
  ASSERT_FALSE(leader.empty()) << a.Err() << b.Err();
  EXPECT_NE(leader.find(R"("counts":{"ok":0,"failing":0,"stalled":0,"waiting":1,"never":1,"standby":0})"),
            std::string::npos)
      << leader;
  // The rejected entry, "never" on the leader, counts as standby here too: 2 rather than 1 and 1.
  EXPECT_NE(standby.find(R"("counts":{"ok":0,"failing":0,"stalled":0,"waiting":0,"never":0,"standby":2})"),
            std::string::npos)
      << standby;
  EXPECT_NE(standby.find(R"("linkid":"hourly","source":"","siteuuids":[""],"cron":"@every 1h","state":"standby","next_run":null)"),
            std::string::npos)
      << standby;
  a.Signal(SIGTERM);
  b.Signal(SIGTERM);
  EXPECT_EQ(a.Wait(10s).exit_code, 0);
  EXPECT_EQ(b.Wait(10s).exit_code, 0);
}

}  // namespace

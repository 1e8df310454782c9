// The service against a receiver path that takes each document and never
// answers, with a one-second timeout on that target: every run fails once
// its delivery has waited the timeout, with the run-failure line naming the
// limit, and the target after it gets nothing, as after any failed target.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::LoopbackPeer;
using testsupport::Received;

std::vector<std::string> ErrorMessages(const std::string& err) {
  std::vector<std::string> messages;
  const std::string head = "{\"level\":\"error\",\"msg\":\"";
  size_t start = 0;
  for (size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = err.substr(start, nl - start);
    if (!line.starts_with(head)) continue;
    const size_t end = line.rfind("\",\"time\":\"");
    messages.push_back(line.substr(head.size(), end - head.size()));
  }
  return messages;
}

TEST(ServiceEndToEnd, TargetTimeoutEndsADeliveryThatGetsNoAnswer) {
  const std::string prom = testsupport::SharedPrometheus().url();
  std::atomic<bool> release{false};
  LoopbackPeer receiver([&](const Received& r, int) {
    for (int i = 0; i < 3000 && r.target.starts_with("/hang/") && !release.load(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return Answer(200, "OK");
  });
  const std::string config = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(
      config,
      "links:\n"
      "  - cron: '* * * * * *'\n    prometheus: " + prom + "\n    query: vector(6)\n"
      "    siteuuid: site-l\n    linkid: trunk-a\n    linktype: sip\n    source: edge-1\n"
      "    dest: core-1\n    exportTargets:\n"
      "      - {type: http, url: '" + receiver.Url("/hang") + "', method: post, name: kivo, timeout: 1s}\n"
      "      - {type: http, url: '" + receiver.Url("/good") + "', method: post, name: kivo}\n");
  testsupport::Child svc({P2K_BINARY, "-config", config});
  ASSERT_TRUE(svc.WaitForErr("timed out after", 10s)) << svc.Err();
  const auto start = std::chrono::steady_clock::now();
  while (ErrorMessages(svc.Err()).size() < 2 && std::chrono::steady_clock::now() - start < 10s) {
    std::this_thread::sleep_for(50ms);
  }
  svc.Signal(SIGKILL);
  svc.Wait(5s);
  release = true;

  const std::vector<std::string> messages = ErrorMessages(svc.Err());
  ASSERT_GE(messages.size(), 2u) << svc.Err();
  const std::string want =
      "Worker Links {Cron:* * * * * * Prometheus:" + prom + " Query:vector(6) Siteuuid:site-l "
      "Linkid:trunk-a Linktype:sip Source:edge-1 Dest:core-1 ExportTargets:["
      "{Type:http Url:" + receiver.Url("/hang") + " Method:post Name:kivo "
      "Auth:{Type: Username: Password:********} Timeout:1s} "
      "{Type:http Url:" + receiver.Url("/good") + " Method:post Name:kivo "
      "Auth:{Type: Username: Password:********}}]} "
      "Post \\\"" + receiver.Url("/hang/kivo/KivoNOC/statistics/site-l/links") +
      "\\\": timed out after 1s (the target's timeout)";
  for (const std::string& m : messages) EXPECT_EQ(m, want);
  // The first error ends the run: the later target never hears of it.
  for (const Received& r : receiver.Requests()) {
    EXPECT_EQ(r.target, "/hang/kivo/KivoNOC/statistics/site-l/links");
  }
  // No answer came, so no document is printed as rejected.
  EXPECT_EQ(svc.Out(), "");
}

}  // namespace

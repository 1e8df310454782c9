// A receiver path that accepts a delivery and never answers, through the
// whole binary: the run holds for the delivery limit (hours) without
// failing, so the only word of it is the stall line a minute after the
// delivery began, naming the entry and the masked URL, then the line when
// it ends; /metrics shows the entry's runs in flight and the age of the
// oldest meanwhile. A healthy entry on the same receiver is never named.
// A delivery that waits for a connection slot behind hung ones is named
// the same way. The threshold is the service's own 60 s, so these tests
// take over a minute each.

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>

#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::LoopbackPeer;
using testsupport::Received;
using testsupport::Reply;

// Holds every request but those to /ok until let go, then answers it 200;
// answers those to /ok at once. Every hold is bounded.
class HungPath {
 public:
  Reply Handle(const Received& req) {
    if (!req.Path().starts_with("/ok")) {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, 150s, [this] { return let_go_; });
    }
    return Answer(200, "OK");
  }
  void LetGo() {
    {
      std::lock_guard lock(mu_);
      let_go_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool let_go_ = false;
};

// The message of the first warning line in `err` that contains `needle`,
// or "".
std::string WarningWith(const std::string& err, const std::string& needle) {
  const std::string head = R"({"level":"warning","msg":")";
  for (size_t at = err.find(head); at != std::string::npos; at = err.find(head, at + 1)) {
    const size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end - at);
    if (line.find(needle) != std::string::npos) return line;
  }
  return "";
}

// The value of family `name` of the links entry named `entry`, whatever
// its identity label, or -1.
double EntrySample(const std::string& page, const std::string& name, const std::string& entry) {
  const std::string head = "\n" + name + "{entry=\"";
  const std::string tail = "\",kind=\"links\",name=\"" + entry + "\"} ";
  for (size_t at = page.find(head); at != std::string::npos; at = page.find(head, at + 1)) {
    const size_t end = page.find('\n', at + 1);
    const std::string line = page.substr(at, end - at);
    const size_t t = line.find(tail);
    if (t == std::string::npos || line.find('"', head.size()) != t) continue;
    return std::stod(line.substr(t + tail.size()));
  }
  return -1;
}

TEST(Stall, AHungDeliveryIsNamedWithinTheMinuteAndWhenItEnds) {
  auto& prometheus = testsupport::SharedPrometheus();
  HungPath hung;
  LoopbackPeer receiver([&hung](const Received& req, int) { return hung.Handle(req); });
  const std::string base = "http://noc:hunter2@127.0.0.1:" + std::to_string(receiver.port());
  const std::string config = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(config,
      "links:\n"
      "  - {cron: '* * * * * *', prometheus: '" + prometheus.url() + "', query: 'vector(6)',\n"
      "     siteuuid: s-ok, linkid: ok-link,\n"
      "     exportTargets: [{type: http, name: kivo, url: '" + receiver.Url("/ok") + "'}]}\n"
      "  - {cron: '*/10 * * * * *', prometheus: '" + prometheus.url() + "', query: 'vector(6)',\n"
      "     siteuuid: s-hung, linkid: hung-link,\n"
      "     exportTargets: [{type: http, name: kivo, url: '" + base + "/hung'}]}\n");
  const int metrics_port = testsupport::FreePort();
  testsupport::Child service({P2K_BINARY, "-config", config},
                             {"PROM2KIVO_METRICS_ADDRESS=127.0.0.1:" + std::to_string(metrics_port)});
  ASSERT_TRUE(service.WaitForErr("Application started", 10s)) << service.Err();
  const auto started = std::chrono::steady_clock::now();

  // The first run is due within 10 s; its delivery is named 60 s later.
  const std::string shown = "\\\"http://noc:***@127.0.0.1:" + std::to_string(receiver.port()) +
                            "/hung/kivo/KivoNOC/statistics/s-hung/links\\\"";
  const std::string stalled =
      R"(Worker Links entry 1 (linkid \"hung-link\", site \"s-hung\"): delivery to )" + shown +
      " outstanding for 60s";
  ASSERT_TRUE(service.WaitForErr(stalled, 80s)) << service.Err();
  const auto named_after = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  RecordProperty("named_after_ms", static_cast<int>(named_after.count()));
  EXPECT_LE(named_after, 71s);  // by 70 s, and a second for a loaded machine

  const std::string page = testsupport::HttpGet(metrics_port, "/metrics");
  // The series are labelled with the entry's identity; the stall lines
  // name its place.
  EXPECT_GE(EntrySample(page, "prom2kivo_entry_runs_in_flight", "hung-link"), 6) << page;
  EXPECT_GE(EntrySample(page, "prom2kivo_entry_oldest_run_in_flight_seconds", "hung-link"), 60)
      << page;
  EXPECT_LE(EntrySample(page, "prom2kivo_entry_oldest_run_in_flight_seconds", "hung-link"), 75)
      << page;
  const double ok_in_flight = EntrySample(page, "prom2kivo_entry_runs_in_flight", "ok-link");
  EXPECT_GE(ok_in_flight, 0) << page;
  EXPECT_LE(ok_in_flight, 2);

  hung.LetGo();
  const std::string ended_head =
      R"(Worker Links entry 1 (linkid \"hung-link\", site \"s-hung\"): delivery to )" + shown +
      " ended after ";
  ASSERT_TRUE(service.WaitForErr(ended_head, 10s)) << service.Err();
  service.Signal(SIGTERM);
  const auto result = service.Wait(10s);
  EXPECT_EQ(result.exit_code, 0);

  // Whole lines at level warning, in the JSON form, the password masked.
  const std::regex line_form(
      R"re(\{"level":"warning","msg":"(.*)","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\})re");
  const std::string first = WarningWith(result.err, "outstanding for");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, line_form)) << first;
  EXPECT_EQ(m[1].str(), stalled);
  const std::string ended = WarningWith(result.err, " ended after ");
  ASSERT_TRUE(std::regex_match(ended, m, line_form)) << ended;
  // It began within the second of its due time and ended just after
  // the line above.
  const std::string message = m[1].str();
  ASSERT_TRUE(message.starts_with(ended_head)) << ended;
  EXPECT_TRUE(std::regex_match(message.substr(ended_head.size()), std::regex(R"(6\ds)"))) << ended;
  EXPECT_EQ(result.err.find("hunter2"), std::string::npos);
  EXPECT_EQ(WarningWith(result.err, "ok-link"), "") << result.err;
  EXPECT_FALSE(receiver.Requests().empty());
}

// One loop (the service on one core) has 64 transfer slots for an origin:
// six entries every second to a hung path fill them within 11 s, and the
// first delivery of an entry every 20 s to another path of that receiver
// waits for a slot from then on. That wait is part of the delivery, and
// is named as a stalled delivery like the hung ones.
TEST(Stall, ADeliveryWaitingForAConnectionSlotIsNamedToo) {
  cpu_set_t mine;
  ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
  int core = 0;
  while (!CPU_ISSET(core, &mine)) ++core;
  auto& prometheus = testsupport::SharedPrometheus();
  HungPath hung;
  LoopbackPeer receiver([&hung](const Received& req, int) { return hung.Handle(req); });
  std::string links = "links:\n";
  for (int i = 0; i < 6; ++i) {
    links += "  - {cron: '* * * * * *', prometheus: '" + prometheus.url() +
             "', query: 'vector(6)', siteuuid: h" + std::to_string(i) + ", linkid: hung-" +
             std::to_string(i) + ",\n     exportTargets: [{type: http, name: kivo, url: '" +
             receiver.Url("/hung") + "'}]}\n";
  }
  links += "  - {cron: '@every 20s', prometheus: '" + prometheus.url() +
           "', query: 'vector(6)', siteuuid: s-late, linkid: late-link,\n"
           "     exportTargets: [{type: http, name: kivo, url: '" + receiver.Url("/late") + "'}]}\n";
  const std::string config = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(config, links);
  testsupport::Child service(
      {"/usr/bin/taskset", "-c", std::to_string(core), P2K_BINARY, "-config", config});

  const std::string stalled =
      R"(Worker Links entry 6 (linkid \"late-link\", site \"s-late\"): delivery to \"http://127.0.0.1:)" +
      std::to_string(receiver.port()) + R"(/late/kivo/KivoNOC/statistics/s-late/links\" outstanding for 60s)";
  ASSERT_TRUE(service.WaitForErr(stalled, 100s)) << service.Err().substr(0, 4096);
  // The hung entries' deliveries were named before it.
  EXPECT_NE(WarningWith(service.Err(), R"(linkid \"hung-0\")"), "");
  hung.LetGo();
  ASSERT_TRUE(service.WaitForErr(R"(/late/kivo/KivoNOC/statistics/s-late/links\" ended after )", 20s));
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10s).exit_code, 0);
}

}  // namespace

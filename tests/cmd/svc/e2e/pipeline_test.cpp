// The whole service against a real Prometheus and a local statistics
// receiver, on one-second schedules: what arrives where, what the run
// failures look like, and how the service rides out a Prometheus outage.
// Every wait is bounded; no assertion is about timing.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testsupport::Canned;
using testsupport::LoopbackPeer;
using testsupport::Received;

// The statistics receiver: every delivery is taken with 200, except those
// under /bad/, which are rejected.
testsupport::Script ReceiverScript() {
  // The status and the body "rejected" return in the run-failure line, where the regular
  // expression of the rejection test expects them.
  return {{"POST", "/bad/*", Canned(500, "rejected", "text/plain")}, {"POST", "", Canned(200)}};
}

// Yields complete lines only: "a\nb" gives just "a". The tests read the log while the service is
// still writing, and a half-written last line must not be judged.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Counts lines, not occurrences: a line that holds `needle` twice adds 1, and an unfinished last
// line adds nothing.
size_t CountContaining(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (const auto& line : Lines(text)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// Polls `done` every 50 ms for at most `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so that a condition met during the final sleep still counts.
  return done();
}

// The indentation places the entry under the exportTargets key of a job, and the closing newline
// lets several entries be joined. Without a password the whole auth block is left out.
std::string Target(const std::string& url, const std::string& password = "") {
  std::string t =
      "      - type: http\n        url: " + url + "\n        method: post\n        name: kivo\n";
  if (!password.empty()) {
    t += "        auth:\n          type: basic\n          username: noc\n          password: " +
         password + "\n";
  }
  return t;
}

// The result ends with `targets`, which has to end in a newline so that another job or a top-level
// key can follow. The query sits between single quotes and must not contain one, as that would end
// the YAML string early.
std::string LinkJob(const std::string& prom, const std::string& query, const std::string& source,
                    const std::string& targets) {
  return "  - cron: '* * * * * *'\n    prometheus: " + prom + "\n    query: '" + query +
         "'\n    siteuuid: site-l\n    linkid: trunk-a\n    linktype: sip\n    source: " + source +
         "\n    dest: core-1\n    exportTargets:\n" + targets;
}

// The two nodes cover different results. Site-a has a value for each query. For site-b, vector(1)
// > 2 filters its sample away and gives an empty vector, while vector(0) gives a real zero;
// kCallDocB shows the difference.
std::string CallJob(const std::string& prom, const std::string& targets) {
  return "  - cron: '* * * * * *'\n    prometheus: " + prom +
         "\n    source: calls-1\n    exportTargets:\n" + targets +
         "    nodes:\n"
         "      - siteuuid: site-a\n        numberofactivecalls: vector(12)\n"
         "        numberofcalls: vector(340)\n        condition: vector(2)\n"
         "      - siteuuid: site-b\n        numberofactivecalls: vector(1) > 2\n"
         "        numberofcalls: vector(0)\n        condition: vector(7)\n";
}

std::string WriteConfig(const std::string& yaml) {
  const std::string path = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(path, yaml);
  return path;
}

// What LinkJob leads to with kLinkQuery and the source edge-1: the value 6 becomes "Normal" and
// the instance label becomes servicename. Changing the constants in LinkJob means changing this
// text too, as bodies are compared whole.
const std::string kLinkDoc =
    R"({"statisticslinks":[{"linkstat":{"siteuuid":"site-l","linkid":"trunk-a","linktype":"sip",)"
    R"("source":"edge-1","dest":"core-1","condition":"Normal","servicename":"sbc-1:9100"}}]})";
// Condition 2 becomes "Minor", and the numbers 12 and 340 are sent as JSON strings.
const std::string kCallDocA =
    R"({"statisticscalls":[{"callstat":{"siteuuid":"site-a","condition":"Minor",)"
    R"("numberofactivecalls":"12","numberofcalls":"340"}}]})";
// The query without a sample leaves numberofactivecalls out altogether, whereas the zero is kept
// as "0". The unknown condition 7 is still delivered, as "Critical".
const std::string kCallDocB =
    R"({"statisticscalls":[{"callstat":{"siteuuid":"site-b","condition":"Critical",)"
    R"("numberofcalls":"0"}}]})";
// vector(6) has no labels of its own, so label_replace adds the instance label that the service
// name is taken from.
const std::string kLinkQuery = R"(label_replace(vector(6), "instance", "sbc-1:9100", "", ""))";

TEST(ServiceEndToEnd, DeliversExactDocumentsToExactPaths) {
  const std::string prom = testsupport::SharedPrometheus().url();
  LoopbackPeer receiver(ReceiverScript());
  // The call job's URL has the extra path /noc, which must come out in front of the fixed /kivo
  // path; the link job shows the same without a prefix.
  const std::string config = WriteConfig(
      "logLevel: info\nlinks:\n" + LinkJob(prom, kLinkQuery, "edge-1", Target(receiver.Url())) +
      "callStats:\n" + CallJob(prom, Target(receiver.Url() + "/noc")));
  testsupport::Child svc({P2K_BINARY, "-config", config});

  auto count = [&](const std::string& target) {
    size_t n = 0;
    for (const auto& d : receiver.Requests()) n += d.target == target ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        // Asking for two deliveries of each shows that the jobs repeat, and provides the two runs
        // that the count of output lines below depends on.
        return count("/kivo/KivoNOC/statistics/site-l/links") >= 2 &&
               count("/noc/kivo/KivoNOC/statistics/site-b/calls") >= 2;
      },
      8s))
      << svc.Err();

  for (const Received& d : receiver.Requests()) {
    SCOPED_TRACE(d.target);
    EXPECT_EQ(d.method, "POST");
    EXPECT_EQ(d.Header("Content-Type"), "application/json");
    if (d.target == "/kivo/KivoNOC/statistics/site-l/links") {
      EXPECT_EQ(d.body, kLinkDoc);
    } else if (d.target == "/noc/kivo/KivoNOC/statistics/site-a/calls") {
      EXPECT_EQ(d.body, kCallDocA);
    } else if (d.target == "/noc/kivo/KivoNOC/statistics/site-b/calls") {
      EXPECT_EQ(d.body, kCallDocB);
    } else {
      ADD_FAILURE() << "unexpected target";
    }
  }
  // Site b's condition is not a known code: one line per run of its job.
  const std::string out = svc.Out();
  EXPECT_GE(CountContaining(out, "unrecognized condition: 7"), 2u) << out;
  for (const auto& line : Lines(out)) EXPECT_EQ(line, "unrecognized condition: 7");
  // An unknown condition is reported on standard output but does not make the run fail.
  EXPECT_EQ(CountContaining(svc.Err(), "\"level\":\"error\""), 0u) << svc.Err();
}

TEST(ServiceEndToEnd, RejectedDocumentsAndAbnormalResults) {
  const std::string prom = testsupport::SharedPrometheus().url();
  LoopbackPeer receiver(ReceiverScript());
  const std::string config = WriteConfig(
      "links:\n" +
      LinkJob(prom, kLinkQuery, "edge-1",
              Target(receiver.Url() + "/bad", "s3cret") + Target(receiver.Url() + "/good")) +
      LinkJob(prom, "scalar(vector(1))", "edge-2", Target(receiver.Url() + "/good")));
  testsupport::Child svc({P2K_BINARY, "-config", config});

  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string err = svc.Err();
        return CountContaining(err, "\"level\":\"error\"") >= 2 &&
               CountContaining(err, "cron: panic running job: ") >= 2;
      },
      8s))
      << svc.Err();

  // The first target rejects, so the second never hears of the link.
  for (const Received& d : receiver.Requests()) {
    EXPECT_EQ(d.target, "/bad/kivo/KivoNOC/statistics/site-l/links");
    EXPECT_EQ(d.body, kLinkDoc);
  }

  const std::string err = svc.Err();
  const std::regex failure(
      R"re(\{"level":"error","msg":"Worker Links \{Cron:\* \* \* \* \* \* Prometheus:)re" + prom +
      R"re( Query:label_replace\(vector\(6\), \\"instance\\", \\"sbc-1:9100\\", \\"\\", \\"\\"\))re"
      R"re( Siteuuid:site-l Linkid:trunk-a Linktype:sip Source:edge-1 Dest:core-1 ExportTargets:\[)re"
      R"re(\{Type:http Url:)re" +
      receiver.Url() +
      R"re(/bad Method:post Name:kivo Auth:\{Type:basic Username:noc Password:\*\*\*\*\*\*\*\*\}\})re"
      R"re( \{Type:http Url:)re" +
      receiver.Url() +
      R"re(/good Method:post Name:kivo Auth:\{Type: Username: Password:\*\*\*\*\*\*\*\*\}\}\]\})re"
      R"re( Error make )re" +
      receiver.Url() +
      R"re(/bad, status: 500 Internal Server Error, body: rejected","time":"[^"]+"\})re");
  size_t failures = 0;
  for (const auto& line : Lines(err)) {
    if (line.find("\"level\":\"error\"") == std::string::npos) continue;
    ++failures;
    EXPECT_TRUE(std::regex_match(line, failure)) << line;
  }
  EXPECT_GE(failures, 2u);
  EXPECT_EQ(err.find("s3cret"), std::string::npos);
  // The abnormal end of edge-2 is the scheduler's fault line, never a
  // run-failure line.
  EXPECT_EQ(err.find("Worker Links {Cron:* * * * * * Prometheus:" + prom + " Query:scalar"),
            std::string::npos);
  const auto panic = err.find("cron: panic running job: ");
  ASSERT_NE(panic, std::string::npos);
  const std::string panic_line = err.substr(panic, err.find('\n', panic) - panic);
  // It names the entry: its kind, its place in its list and its link id.
  EXPECT_EQ(panic_line,
            "cron: panic running job: Links entry 1 linkid \"trunk-a\": query returned a scalar "
            "result where a vector was expected");
  // The trace follows on the next lines.
  EXPECT_NE(err.find("prom2kivo", panic + panic_line.size()), std::string::npos);

  // Every rejected document is printed on standard output, one line each.
  const std::string out = svc.Out();
  EXPECT_GE(Lines(out).size(), 2u);
  for (const auto& line : Lines(out)) EXPECT_EQ(line, kLinkDoc);
}

// Prometheus goes away and comes back: every run while it is down writes
// exactly one failure line, nothing half-built is ever sent, and delivery
// resumes once it answers again.
TEST(ServiceEndToEnd, RidesOutPrometheusOutage) {
  // This test uses a server of its own, since stopping the shared one would take it away from the
  // other tests in the process.
  testsupport::PrometheusServer server;
  const std::string prom = server.url();
  LoopbackPeer receiver(ReceiverScript());
  const std::string config = WriteConfig(
      "logLevel: debug\nlinks:\n" + LinkJob(prom, kLinkQuery, "edge-1", Target(receiver.Url())) +
      "callStats:\n" + CallJob(prom, Target(receiver.Url())));
  testsupport::Child svc({P2K_BINARY, "-config", config});

  // Three deliveries are what one round of both jobs sends: one link document and one call
  // document for each of the two sites.
  ASSERT_TRUE(WaitFor([&] { return receiver.Requests().size() >= 3; }, 5s)) << svc.Err();
  server.Stop();
  // The backslashes are part of the text searched for, as the log line is JSON and escapes the
  // quotes around the URL.
  const std::string down_marker = "Post \\\"" + prom + "/api/v1/query\\\": ";
  ASSERT_TRUE(WaitFor(
      [&] {
        // Start and finish lines name the source of a job, as in "Worker edge-1 start", so these
        // two texts pick out failure lines.
        return CountContaining(svc.Err(), "Worker Links") >= 2 &&
               CountContaining(svc.Err(), "Worker CallStats") >= 2;
      },
      6s))
      << svc.Err();
  // Taken while Prometheus is still down and both jobs have failed twice, so the three further
  // deliveries awaited below show that sending has resumed.
  const size_t before_recovery = receiver.Requests().size();
  server.Start();
  ASSERT_TRUE(WaitFor([&] { return receiver.Requests().size() >= before_recovery + 3; }, 6s))
      << svc.Err();
  // The log is read after Wait, when the process has ended and the counts below can no longer
  // change.
  svc.Signal(SIGKILL);
  svc.Wait(5s);

  const std::string err = svc.Err();
  // Down: the connection fails; starting again: Prometheus answers 503
  // until it is ready.
  for (const auto& line : Lines(err)) {
    if (line.find("\"level\":\"error\"") == std::string::npos) continue;
    EXPECT_TRUE(line.find(down_marker) != std::string::npos ||
                line.find("server_error: server error: 503") != std::string::npos)
        << line;
  }
  // Each run writes its start line, then either its finish line or one
  // failure line. Runs cut short by the kill may lack the second.
  for (const std::string source : {"edge-1", "calls-1"}) {
    SCOPED_TRACE(source);
    // Failure lines carry the kind of job instead of its source; with one job of each kind the two
    // can be matched.
    const std::string kind = source == "edge-1" ? "Worker Links {" : "Worker CallStats {";
    const size_t starts = CountContaining(err, "\"msg\":\"Worker " + source + " start\"");
    const size_t finishes = CountContaining(err, "\"msg\":\"Worker " + source + " finished\"");
    const size_t failures = CountContaining(err, kind);
    EXPECT_GE(failures, 2u);
    EXPECT_GE(finishes, 2u);
    // Together these bounds tie each run to at most one closing line, with up to two runs per job
    // left open by the kill. With 5 finishes and 3 failures, 8 to 10 starts pass; 7 would mean a
    // run that closed twice, 11 a run that ended silently.
    EXPECT_LE(finishes + failures, starts);
    EXPECT_GE(finishes + failures + 2, starts);
  }
  // An outage has to end in ordinary failure lines, not in the scheduler's panic handling.
  EXPECT_EQ(CountContaining(err, "cron: panic"), 0u);
  for (const Received& d : receiver.Requests()) {
    if (d.target == "/kivo/KivoNOC/statistics/site-l/links") {
      EXPECT_EQ(d.body, kLinkDoc);
    } else if (d.target == "/kivo/KivoNOC/statistics/site-a/calls") {
      EXPECT_EQ(d.body, kCallDocA);
    } else {
      // Whatever is not one of the first two paths must be site-b's, so an unexpected path fails
      // here.
      EXPECT_EQ(d.target, "/kivo/KivoNOC/statistics/site-b/calls");
      EXPECT_EQ(d.body, kCallDocB);
    }
  }
}

}  // namespace

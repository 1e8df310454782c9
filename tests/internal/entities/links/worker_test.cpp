/*
 * Runs the links worker from query to delivery and checks what arrives at the other end. Each test
 * compiles a link into a plan, passes it to Worker with a debug flag and the fetch peers, and
 * blocks until the run is over. The query goes to a real Prometheus where genuine evaluation
 * matters, and to a scripted peer where sample order and labels must be fixed. A second loopback
 * peer plays the export target, so its recorded requests show whether, where and with which body a
 * delivery was made.
 */
#include "internal/entities/links/worker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/http/client.h"
#include "internal/platform/log/log.h"
#include "tests/support/peers.h"
#include "tests/support/builders.h"
#include "tests/support/curl_environment.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"
#include "internal/platform/engine/engine.h"
#include "tests/support/status.h"

using testsupport::IsOk;

using platform::engine::BlockOn;

namespace links {
namespace {

using testsupport::MakeLink;

appconfig::ExportTarget Target(const std::string& url) { return testsupport::KivoTarget(url); }

// Spells the expected body out as text, so key order and the absence of spaces are checked too.
// Both arguments go in without JSON escaping, so pass only text that needs none.
std::string LinkDoc(const std::string& condition, const std::string& service) {
  return R"({"statisticslinks":[{"linkstat":{"siteuuid":"0d5b7c1e","linkid":"trunk-a",)"
         R"("linktype":"sip","source":"edge-1","dest":"core-1","condition":")" +
         condition + R"(","servicename":")" + service + R"("}}]})";
}

// A fake Prometheus answering the instant query with the given samples.
testsupport::Script VectorReply(const std::string& samples) {
  // The samples are pasted in as they are: pass complete JSON objects with commas between them.
  return {{"POST", "/api/v1/query",
           testsupport::Canned(200, R"({"status":"success","data":{"resultType":"vector","result":[)" +
                                        samples + "]}}")}};
}

// End to end against a real Prometheus: the exact document at the exact
// path, for the main shapes of answer.
TEST(LinksWorker, DocumentFromRealPrometheus) {
  const std::string prom = testsupport::SharedPrometheus().url();
  struct Case {
    const char* expr;
    const char* condition;
    const char* service;
  };
  // vector() gives a sample without labels, so label_replace adds the one under test: its empty
  // source label reads as an empty value, which the empty pattern matches. One case uses
  // "instance" and one "name", since either can supply the service name.
  const Case cases[] = {
      {"vector(6)", "Normal", ""},
      {R"(label_replace(vector(6), "instance", "sbc-1:9100", "", ""))", "Normal", "sbc-1:9100"},
      {R"(label_replace(vector(6.5), "name", "svc", "", ""))", "Critical", "svc"},
      {"vector(-6)", "Critical", ""},
      {"vector(NaN)", "Critical", ""},
      {"vector(1) > 2", "Critical", ""},  // no samples: still delivered
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    // A new receiver for each case keeps the count of one request below independent of earlier
    // cases.
    testsupport::LoopbackPeer receiver;
    const auto status = BlockOn(Worker(plan::CompileLink(MakeLink(prom, c.expr, {Target(receiver.Url())})), false, testsupport::FetchPeers()));
    ASSERT_TRUE(IsOk(status));
    const auto reqs = receiver.Requests();
    // Must be fatal, because the lines below index the first request.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/kivo/KivoNOC/statistics/0d5b7c1e/links");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, LinkDoc(c.condition, c.service));
  }
}

// Which sample gives the value and which the service name, with replies
// whose order and labels only a fake server pins down.
TEST(LinksWorker, ValueFromLastSampleNameFromLastLabelledSample) {
  struct Case {
    const char* name;
    std::string samples;
    const char* condition;
    const char* service;
  };
  // Value and name are picked separately. In the first case the last sample gives the value and
  // has no labels, so the name "a" stays from the sample before it. Its "6.0" counts as Normal
  // although conditionMap("6.0") is Critical, so the worker maps a reformatted number, not the
  // text of the reply. An empty "name" label still counts as a label and replaces "a" with
  // nothing.
  const Case cases[] = {
      {"last sample without labels",
       R"({"metric":{"instance":"a"},"value":[1,"1"]},)"
       R"({"metric":{},"value":[1,"6.0"]})",
       "Normal", "a"},
      {"last value decides", R"({"metric":{},"value":[1,"6"]},{"metric":{},"value":[1,"60"]})",
       "Critical", ""},
      {"metric name and other cases do not count",
       R"({"metric":{"__name__":"up","Name":"x","INSTANCE":"y"},"value":[1,"6"]})", "Normal", ""},
      {"empty label value empties the name",
       R"({"metric":{"instance":"a"},"value":[1,"1"]},)"
       R"({"metric":{"name":""},"value":[1,"6"]})",
       "Normal", ""},
      {"later labelled sample wins",
       R"({"metric":{"name":"a"},"value":[1,"1"]},)"
       R"({"metric":{"instance":"b"},"value":[1,"6"]})",
       "Normal", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is fixed by the script, so the expression "up" has no influence on the result.
    testsupport::LoopbackPeer prom(VectorReply(c.samples));
    testsupport::LoopbackPeer receiver;
    const auto status = BlockOn(Worker(plan::CompileLink(MakeLink(prom.Url(), "up", {Target(receiver.Url())})), false, testsupport::FetchPeers()));
    ASSERT_TRUE(IsOk(status));
    const auto reqs = receiver.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, LinkDoc(c.condition, c.service));
  }
}

TEST(LinksWorker, TargetsInOrderWithUrlsAsConfigured) {
  testsupport::LoopbackPeer prom(VectorReply(R"({"metric":{},"value":[1,"6"]})"));
  testsupport::LoopbackPeer receiver;
  // The URLs are joined by plain concatenation, with no slash removed or merged. The first base
  // ends in "/" and the path starts with one, giving "//kivo"; the empty site leaves
  // "statistics//links".
  auto link =
      MakeLink(prom.Url(), "up", {Target(receiver.Url() + "/"), Target(receiver.Url() + "/base")});
  link.Siteuuid = "";
  const auto status = BlockOn(Worker(plan::CompileLink(link), false, testsupport::FetchPeers()));
  ASSERT_TRUE(IsOk(status));
  const auto reqs = receiver.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "//kivo/KivoNOC/statistics//links");
  EXPECT_EQ(reqs[1].target, "/base/kivo/KivoNOC/statistics//links");
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

TEST(LinksWorker, FirstFailingTargetEndsTheRun) {
  testsupport::LoopbackPeer prom(VectorReply(R"({"metric":{},"value":[1,"6"]})"));
  testsupport::LoopbackPeer ok;
  // The percent sign in the body has to come through to the error text unchanged.
  testsupport::LoopbackPeer failing({{"", "", testsupport::Canned(500, "no 100%", "text/plain")}});
  testsupport::LoopbackPeer later;
  testsupport::LogCapture log;
  testing::internal::CaptureStdout();
  const auto status = BlockOn(Worker(plan::CompileLink(
      MakeLink(prom.Url(), "up", {Target(ok.Url()), Target(failing.Url()), Target(later.Url())})),
      false, testsupport::FetchPeers()));
  // Taken before the first fatal assertion, so that a failing check cannot leave stdout captured.
  const std::string out = testing::internal::GetCapturedStdout();

  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().text,
            "Error make " + failing.Url() + ", status: 500 Internal Server Error, body: no 100%");
  // Targets are served one after another: the first has its document, the second was tried once,
  // and the third is never contacted. A delivery already made is not undone by a later failure.
  EXPECT_EQ(ok.Requests().size(), 1u);
  EXPECT_EQ(failing.Requests().size(), 1u);
  EXPECT_TRUE(later.Requests().empty());
  // One line for two attempts: the document is printed for the delivery that succeeded and not for
  // the one answered with 500.
  EXPECT_EQ(out, LinkDoc("Normal", "") + "\n");
  EXPECT_TRUE(log.Has("Worker edge-1 start"));
  EXPECT_FALSE(log.Has("Worker edge-1 finished"));
}

TEST(LinksWorker, FailuresBeforeDeliveryComeBackUnchanged) {
  const std::string prom = testsupport::SharedPrometheus().url();
  // Relies on nothing listening on the free port, so that connecting to it fails.
  const std::string down = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  struct Case {
    const char* name;
    std::string address;
    std::string expr;
    std::string prefix;
  };
  // Each case fails at a different stage: reading the address, evaluating the expression on the
  // server, and connecting. Only the start of the message is compared, because the rest is worded
  // by the parser, the server or the transport.
  const Case cases[] = {
      {"unparsable address", "127.0.0.1:9090", "vector(6)", "parse Prometheus address: "},
      {"syntax error", prom, "vector(", "bad_data: "},
      {"server down", down, "vector(6)", "Post \"" + down + "/api/v1/query\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LoopbackPeer receiver;
    testsupport::LogCapture log;
    const auto status = BlockOn(Worker(plan::CompileLink(MakeLink(c.address, c.expr, {Target(receiver.Url())})), false, testsupport::FetchPeers()));
    ASSERT_FALSE(status.has_value());
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not scan the whole text.
    EXPECT_EQ(status.error().text.rfind(c.prefix, 0), 0u) << status.error().text;
    EXPECT_TRUE(receiver.Requests().empty());
    EXPECT_TRUE(log.Has("Worker edge-1 start"));
    EXPECT_FALSE(log.Has("Worker edge-1 finished"));
  }
}

TEST(LinksWorker, WithoutTargetsStillQueries) {
  testsupport::LoopbackPeer prom(VectorReply(R"({"metric":{},"value":[1,"6"]})"));
  testsupport::LogCapture log;
  // An empty target list is no error and no shortcut: the query is made and the run counts as
  // finished.
  const auto status = BlockOn(Worker(plan::CompileLink(MakeLink(prom.Url(), "vector(6)", {})), false, testsupport::FetchPeers()));
  ASSERT_TRUE(IsOk(status));
  ASSERT_EQ(prom.Requests().size(), 1u);
  EXPECT_EQ(prom.Requests()[0].target, "/api/v1/query");
  EXPECT_TRUE(log.Has("Worker edge-1 start"));
  EXPECT_TRUE(log.Has("Worker edge-1 finished"));
}

TEST(LinksWorker, NonVectorEndsAbnormallyBeforeDelivery) {
  const std::string prom = testsupport::SharedPrometheus().url();
  testsupport::LoopbackPeer receiver;
  testsupport::LogCapture log;
  // The expression is valid and the server answers it, but with a scalar in place of a vector.
  // Worker reports this by throwing, not through the returned status, so a caller that checks only
  // the status does not see it.
  EXPECT_THROW((void)BlockOn(Worker(plan::CompileLink(MakeLink(prom, "scalar(vector(6))", {Target(receiver.Url())})), false, testsupport::FetchPeers())),
               platform::AbnormalEnd);
  EXPECT_TRUE(receiver.Requests().empty());
  EXPECT_FALSE(log.Has("Worker edge-1 finished"));
}

TEST(LinksWorker, DebugFlagReachesTheDelivery) {
  testsupport::LoopbackPeer prom(VectorReply(R"({"metric":{},"value":[1,"6"]})"));
  testsupport::LoopbackPeer receiver;
  testsupport::LogCapture log;
  // The second argument is the debug flag. The query is still made and the run succeeds, but the
  // receiver gets nothing. The text searched for below has backslashes before its quotes because
  // the log holds the document as an escaped string.
  const auto status = BlockOn(Worker(plan::CompileLink(MakeLink(prom.Url(), "up", {Target(receiver.Url())})), true, testsupport::FetchPeers()));
  ASSERT_TRUE(IsOk(status));
  EXPECT_TRUE(receiver.Requests().empty());
  // The document is logged instead of sent.
  EXPECT_NE(log.Text().find(R"(\"condition\":\"Normal\")"), std::string::npos) << log.Text();
}

}  // namespace
}  // namespace links

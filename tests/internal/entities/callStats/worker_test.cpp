#include "internal/entities/callStats/worker.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/http/client.h"
#include "tests/support/peers.h"
#include "tests/support/builders.h"
#include "tests/support/curl_environment.h"
#include "internal/platform/text/form.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"
#include "internal/platform/engine/engine.h"
#include "tests/support/status.h"

using testsupport::IsOk;

using platform::engine::BlockOn;

namespace callStats {
namespace {

using testsupport::MakeStat;
using testsupport::Node;

appconfig::ExportTarget Target(const std::string& url) {
  return testsupport::KivoTarget(url, "POST");
}

// One peer playing both Prometheus and the export targets, so the order of
// queries and deliveries shows in one list. Queries are answered from
// `values` (expression to value text; "" gives an empty vector, "ERR" a
// 400 bad_data); any other path is a target answering 200, except paths
// under /bad, which answer 500.
class Site {
 public:
  explicit Site(std::map<std::string, std::string> values)
      : values_(std::move(values)),
        peer_([this](const testsupport::Received& req, int) { return Answer(req); }) {}

  std::string url() const { return peer_.Url(); }

  // "Q <expr>" for a query, "<method> <target>" for a delivery.
  std::vector<std::string> Sequence() const {
    std::vector<std::string> out;
    for (const auto& r : peer_.Requests()) {
      if (r.Path() == "/api/v1/query") {
        out.push_back("Q " + QueryOf(r.body));
      } else {
        out.push_back(r.method + " " + r.target);
      }
    }
    return out;
  }

  std::vector<testsupport::Received> Deliveries() const {
    std::vector<testsupport::Received> out;
    for (const auto& r : peer_.Requests()) {
      if (r.Path() != "/api/v1/query") out.push_back(r);
    }
    return out;
  }

 private:
  // The value of the form's first "query" field.
  static std::string QueryOf(std::string_view form) {
    while (!form.empty()) {
      const std::string_view field = form.substr(0, form.find('&'));
      if (field.starts_with("query=")) return platform::text::PercentDecode(field.substr(6), true);
      form.remove_prefix(std::min(form.size(), field.size() + 1));
    }
    return "";
  }

  testsupport::Reply Answer(const testsupport::Received& req) const {
    if (req.Path() != "/api/v1/query") {
      return testsupport::Canned(req.Path().rfind("/bad", 0) == 0 ? 500 : 200);
    }
    const std::string expr = QueryOf(req.body);
    const auto it = values_.find(expr);
    const std::string value = it == values_.end() ? "" : it->second;
    if (value == "ERR") {
      return testsupport::Canned(400, R"({"status":"error","errorType":"bad_data","error":"boom"})");
    }
    const std::string samples =
        value.empty() ? "" : R"({"metric":{},"value":[1,")" + value + "\"]}";
    return testsupport::Canned(
        200, R"({"status":"success","data":{"resultType":"vector","result":[)" + samples + "]}}");
  }

  const std::map<std::string, std::string> values_;
  testsupport::LoopbackPeer peer_;
};

// The exact document for one site, against a real Prometheus.
TEST(CallStatsWorker, DocumentFromRealPrometheus) {
  const std::string prom = testsupport::SharedPrometheus().url();
  struct Case {
    const char* name;
    const char* active;
    const char* calls;
    const char* condition;
    std::string body;
    std::string out;
  };
  const std::string head = R"({"statisticscalls":[{"callstat":{"siteuuid":"0d5b7c1e","condition":)";
  const Case cases[] = {
      {"all present", "vector(12)", "vector(340)", "vector(2)",
       head + R"("Minor","numberofactivecalls":"12","numberofcalls":"340"}}]})", ""},
      {"zero count kept, float condition", "vector(0)", "vector(12.5)", "vector(4.0)",
       head + R"("Normal","numberofactivecalls":"0","numberofcalls":"12.5"}}]})", ""},
      {"empty count left out, unknown condition", "vector(1) > 2", "vector(340)", "vector(7)",
       head + R"("Critical","numberofcalls":"340"}}]})", "unrecognized condition: 7\n"},
      {"large count, empty condition", "vector(1e21)", "vector(1) > 2", "vector(1) > 2",
       head + R"("Critical","numberofactivecalls":"1000000000000000000000"}}]})",
       "unrecognized condition: \n"},
      {"last sample only", "vector(1) or label_replace(vector(3), \"a\", \"b\", \"\", \"\")",
       "vector(5)", "vector(0)",
       head + R"("Critical","numberofactivecalls":"3","numberofcalls":"5"}}]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LoopbackPeer receiver;
    testing::internal::CaptureStdout();
    const auto status = BlockOn(Worker(plan::CompileCallStat(MakeStat(prom, {Node("0d5b7c1e", c.active, c.calls, c.condition)},
                                        {Target(receiver.Url())})),
                               false, testsupport::FetchPeers()));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(IsOk(status));
    EXPECT_EQ(out, c.out);
    const auto reqs = receiver.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].target, "/kivo/KivoNOC/statistics/0d5b7c1e/calls");
    EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].body, c.body);
  }
}

// Two nodes and two targets: each node's three queries in order, then its
// document to every target, before the next node's first query.
TEST(CallStatsWorker, NodesThenTargetsInOrder) {
  Site site({{"a1", "1"}, {"c1", "10"}, {"k1", "4"}, {"a2", "2"}, {"c2", "20"}, {"k2", "2"}});
  testsupport::LogCapture log;
  const auto status =
      BlockOn(Worker(plan::CompileCallStat(MakeStat(site.url(), {Node("n1", "a1", "c1", "k1"), Node("n2", "a2", "c2", "k2")},
                      {Target(site.url() + "/t1"), Target(site.url() + "/t2/")})),
             false, testsupport::FetchPeers()));
  ASSERT_TRUE(IsOk(status));
  const std::vector<std::string> want = {
      "Q a1",
      "Q c1",
      "Q k1",
      "POST /t1/kivo/KivoNOC/statistics/n1/calls",
      "POST /t2//kivo/KivoNOC/statistics/n1/calls",
      "Q a2",
      "Q c2",
      "Q k2",
      "POST /t1/kivo/KivoNOC/statistics/n2/calls",
      "POST /t2//kivo/KivoNOC/statistics/n2/calls",
  };
  EXPECT_EQ(site.Sequence(), want);
  const auto docs = site.Deliveries();
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].body,
            R"({"statisticscalls":[{"callstat":{"siteuuid":"n1","condition":"Normal",)"
            R"("numberofactivecalls":"1","numberofcalls":"10"}}]})");
  EXPECT_EQ(docs[1].body, docs[0].body);
  EXPECT_EQ(docs[2].body, R"({"statisticscalls":[{"callstat":{"siteuuid":"n2","condition":"Minor",)"
                          R"("numberofactivecalls":"2","numberofcalls":"20"}}]})");
  EXPECT_TRUE(log.Has("Worker calls-1 start"));
  EXPECT_TRUE(log.Has("Worker calls-1 finished"));
}

TEST(CallStatsWorker, FirstFailureEndsTheRun) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    std::vector<std::string> targets;  // paths under the site
    std::vector<std::string> want;
    std::string error;  // "<url>" stands for the site's URL
    bool printed;       // the rejected document went to standard output
  };
  const Case cases[] = {
      {"second target fails for the first node",
       {{"a1", "1"}, {"c1", "1"}, {"k1", "4"}, {"a2", "2"}, {"c2", "2"}, {"k2", "4"}},
       {"/t1", "/bad"},
       {"Q a1", "Q c1", "Q k1", "POST /t1/kivo/KivoNOC/statistics/n1/calls",
        "POST /bad/kivo/KivoNOC/statistics/n1/calls"},
       "Error make <url>/bad, status: 500 Internal Server Error, body: ",
       true},
      {"query of the second node fails",
       {{"a1", "1"}, {"c1", "1"}, {"k1", "4"}, {"a2", "2"}, {"c2", "ERR"}, {"k2", "4"}},
       {"/t1"},
       {"Q a1", "Q c1", "Q k1", "POST /t1/kivo/KivoNOC/statistics/n1/calls", "Q a2", "Q c2"},
       "bad_data: boom",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Site site(c.values);
    std::vector<appconfig::ExportTarget> targets;
    for (const auto& path : c.targets) targets.push_back(Target(site.url() + path));
    testsupport::LogCapture log;
    testing::internal::CaptureStdout();
    const auto status = BlockOn(Worker(plan::CompileCallStat(
        MakeStat(site.url(), {Node("n1", "a1", "c1", "k1"), Node("n2", "a2", "c2", "k2")}, targets)),
        false, testsupport::FetchPeers()));
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(status.has_value());
    std::string error = c.error;
    if (auto at = error.find("<url>"); at != std::string::npos) error.replace(at, 5, site.url());
    EXPECT_EQ(status.error().text, error);
    EXPECT_EQ(site.Sequence(), c.want);
    EXPECT_EQ(out.empty(), !c.printed) << out;
    EXPECT_FALSE(log.Has("Worker calls-1 finished"));
  }
}

TEST(CallStatsWorker, EntryWithoutNodes) {
  Site site({});
  testsupport::LogCapture log;
  const auto ok = BlockOn(Worker(plan::CompileCallStat(MakeStat(site.url(), {}, {Target(site.url())})), false, testsupport::FetchPeers()));
  ASSERT_TRUE(IsOk(ok));
  EXPECT_TRUE(site.Sequence().empty());
  EXPECT_TRUE(log.Has("Worker calls-1 finished"));

  // The client is still made, so a bad address still fails the run.
  const auto bad = BlockOn(Worker(plan::CompileCallStat(MakeStat("127.0.0.1:9090", {}, {Target(site.url())})), false, testsupport::FetchPeers()));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text.rfind("parse Prometheus address: ", 0), 0u) << bad.error().text;
}

TEST(CallStatsWorker, EntryWithoutTargetsStillQueries) {
  Site site({{"a1", "1"}, {"c1", "1"}, {"k1", "9"}, {"a2", "2"}, {"c2", "2"}, {"k2", ""}});
  testing::internal::CaptureStdout();
  const auto status =
      BlockOn(Worker(plan::CompileCallStat(MakeStat(site.url(), {Node("n1", "a1", "c1", "k1"), Node("n2", "a2", "c2", "k2")}, {})),
             false, testsupport::FetchPeers()));
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(IsOk(status));
  const std::vector<std::string> want = {"Q a1", "Q c1", "Q k1", "Q a2", "Q c2", "Q k2"};
  EXPECT_EQ(site.Sequence(), want);
  EXPECT_EQ(out, "unrecognized condition: 9\nunrecognized condition: \n");
}

TEST(CallStatsWorker, NonVectorEndsAbnormally) {
  const std::string prom = testsupport::SharedPrometheus().url();
  testsupport::LoopbackPeer receiver;
  EXPECT_THROW(
      (void)BlockOn(Worker(plan::CompileCallStat(MakeStat(prom, {Node("n1", "vector(1)", "vector(1)[5m:1m]", "vector(4)")},
                            {Target(receiver.Url())})),
                   false, testsupport::FetchPeers())),
      platform::AbnormalEnd);
  EXPECT_TRUE(receiver.Requests().empty());
}

}  // namespace
}  // namespace callStats

// The real prom2kivo-check program: what goes to which stream, and its exit
// statuses.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "internal/platform/version/version.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;

testsupport::ProcessResult RunCheck(std::vector<std::string> args) {
  args.insert(args.begin(), P2K_CHECK_BINARY);
  return testsupport::Run(args, 20s, {"TZ=UTC"});
}

TEST(CheckCli, ExamplesExitZeroWithTheJobsOnStandardOutput) {
  for (const char* name : {"minimal.yaml", "full.yaml"}) {
    SCOPED_TRACE(name);
    const auto r = RunCheck({"-config", std::string(P2K_SOURCE_DIR) + "/examples/" + name});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("KIND ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nlinks "), std::string::npos) << r.out;
  }
}

TEST(CheckCli, ProblemsOnStandardErrorAndExitOne) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string path = dir + "/c.yaml";
  testsupport::WriteFile(path,
                         "links:\n  - cron: '@evry 1m'\n    prometheus: http://127.0.0.1:9090\n"
                         "    query: up\n    exporttargets: []\n    siteuuid: s\n");
  const auto r = RunCheck({"-config", path, "-next", "0"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            path + ":2: cron expression \"@evry 1m\" is rejected (unknown descriptor: \"@evry 1m\"): "
                   "the service never runs this job\n" +
                path + ":2: no export targets: every run of this job queries Prometheus and sends nothing\n" +
                path + ":5: key \"exporttargets\" in a links entry is not \"exportTargets\" (keys are "
                       "case-sensitive): the service ignores it and its value\n");
  // With no fire times asked for, the problems are all there is.
  EXPECT_EQ(r.out, "");
  const auto listed = RunCheck({"-config", path, "-next", "1"});
  EXPECT_EQ(listed.exit_code, 1);
  EXPECT_EQ(listed.err, r.err);
  EXPECT_EQ(listed.out,
            "KIND   LINE  NAME  SCHEDULE  NEXT RUNS\n"
            "links  2     -     @evry 1m  never\n");
  const auto records = RunCheck({"-config", path, "-next", "1", "-records"});
  EXPECT_EQ(records.err, r.err);
  EXPECT_EQ(records.out,
            "Worker Links {Cron:@evry 1m Prometheus:http://127.0.0.1:9090 Query:up Siteuuid:s Linkid: "
            "Linktype: Source: Dest: ExportTargets:[]}\n  defined at " + path + ":2\n  never runs\n");

  const auto missing = RunCheck({"-config", dir + "/missing.yaml"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, dir + "/missing.yaml:1: failed to load read configuration file: open " + dir +
                             "/missing.yaml: no such file or directory; a start exits with status 1, "
                             "a reload keeps the running configuration\n");
  EXPECT_EQ(missing.out, "");
}

TEST(CheckCli, UsageVersionAndHelp) {
  const auto bad = RunCheck({"-config", "c.yaml", "-next", "many"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err.rfind("invalid value \"many\" for -next: want a whole number from 0 to 100\nUsage: ", 0), 0u)
      << bad.err;
  EXPECT_EQ(bad.out, "");

  const auto none = RunCheck({});
  EXPECT_EQ(none.exit_code, 2);
  EXPECT_EQ(none.err.rfind("-config is required\n", 0), 0u);

  const auto version = RunCheck({"-version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "prom2kivo-check " + std::string(platform::Version()) + "\n");
  EXPECT_EQ(platform::Version(), "0.2.0");

  const auto help = RunCheck({"-help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("-config FILE [-next N] [-records] [-once]"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

}  // namespace

namespace {

// -once runs each job for real against its Prometheus and prints every
// document with the method and full URL it would go to, sending nothing;
// no password shows anywhere.
TEST(CheckCli, OnceQueriesPrometheusAndPrintsInsteadOfSending) {
  auto& prom = testsupport::SharedPrometheus();
  testsupport::LoopbackPeer receiver([](const testsupport::Received&, int) { return testsupport::Answer(200, "OK"); });
  const std::string base = receiver.Url();
  const std::string with_user = "http://user:EXP9SECRET@127.0.0.1:" + std::to_string(receiver.port());
  const std::string path = testsupport::MakeTempDir() + "/c.yaml";
  testsupport::WriteFile(path,
      "links:\n"
      "  - cron: '0 */5 * * * *'\n"
      "    prometheus: '" + prom.url() + "'\n"
      "    query: 'label_replace(vector(6), \"instance\", \"sbc-1\", \"\", \"\")'\n"
      "    siteuuid: s1\n    linkid: l1\n    source: A\n"
      "    exportTargets:\n"
      "      - {type: http, name: kivo, method: post, url: '" + with_user + "',\n"
      "         auth: {type: basic, username: u, password: AUTHSECRET}}\n"
      "      - {type: http, name: kivo, method: get, url: '" + base + "/base'}\n"
      "callStats:\n"
      "  - cron: '0 */5 * * * *'\n"
      "    prometheus: '" + prom.url() + "'\n"
      "    source: calls\n"
      "    exportTargets: [{type: http, name: kivo, method: put, url: '" + base + "'}]\n"
      "    nodes: [{siteuuid: c1, numberofactivecalls: 'vector(3)', numberofcalls: 'vector(4)', condition: 'vector(0)'}]\n");
  const auto r = RunCheck({"-config", path, "-next", "0", "-once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string link_doc =
      "{\"statisticslinks\":[{\"linkstat\":{\"siteuuid\":\"s1\",\"linkid\":\"l1\",\"linktype\":\"\","
      "\"source\":\"A\",\"dest\":\"\",\"condition\":\"Normal\",\"servicename\":\"sbc-1\"}}]}\n";
  const std::string port = std::to_string(receiver.port());
  const std::string want_tail =
      "POST http://user:***@127.0.0.1:" + port + "/kivo/KivoNOC/statistics/s1/links\n" + link_doc +
      "GET http://127.0.0.1:" + port + "/base/kivo/KivoNOC/statistics/s1/links\n" + link_doc +
      "PUT http://127.0.0.1:" + port + "/kivo/KivoNOC/statistics/c1/calls\n";
  EXPECT_NE(r.out.find(want_tail), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"numberofactivecalls\":\"3\""), std::string::npos) << r.out;
  EXPECT_TRUE(receiver.Requests().empty());
  EXPECT_EQ((r.out + r.err).find("SECRET"), std::string::npos);
}

// -once ends with one FILE:LINE line per entry whose run failed, naming the
// cause with no password in it, and exits 1; an entry that works gets no
// line, and nothing reaches a target. Each mistake stands alone in a file
// that is otherwise good.
TEST(CheckCli, OnceNamesEachFailedEntryAtItsLine) {
  auto& prom = testsupport::SharedPrometheus();
  testsupport::LoopbackPeer receiver([](const testsupport::Received&, int) { return testsupport::Answer(200, "OK"); });
  const std::string dead = std::to_string(testsupport::FreePort());
  const std::string target = "{type: http, name: kivo, method: post, url: '" + receiver.Url() + "'}";
  auto file = [&](const std::string& link_prom, const std::string& link_query, const std::string& condition) {
    return "links:\n"
           "  - cron: '0 */5 * * * *'\n"                                   // 2
           "    prometheus: '" + link_prom + "'\n"
           "    query: '" + link_query + "'\n"
           "    siteuuid: s1\n"
           "    exportTargets: [" + target + "]\n"
           "callStats:\n"
           "  - cron: '0 */5 * * * *'\n"                                   // 8
           "    prometheus: '" + prom.url() + "'\n"
           "    exportTargets: [" + target + "]\n"
           "    nodes: [{siteuuid: c1, numberofactivecalls: 'vector(3)', numberofcalls: 'vector(4)', "
           "condition: '" + condition + "'}]\n";
  };
  const std::string good_query = "vector(6)";
  struct Case {
    std::string name, yaml, want;  // `want`: the start of the one line, after the path
  };
  const Case cases[] = {
      {"good", file(prom.url(), good_query, "vector(4)"), ""},
      {"unreachable prometheus", file("http://u:PW-SECRET@127.0.0.1:" + dead, good_query, "vector(4)"),
       ":2: dry run failed: Post \"http://u:***@127.0.0.1:" + dead + "/api/v1/query\": Failed to connect"},
      {"query that prometheus refuses", file(prom.url(), "up{", "vector(4)"),
       ":2: dry run failed: bad_data: "},
      {"result of the wrong kind", file(prom.url(), "scalar(vector(6))", "vector(4)"),
       ":2: dry run ended by a fault: query returned a scalar result where a vector was expected"},
      {"node query that prometheus refuses", file(prom.url(), good_query, "sum(rate(x[5m])"),
       ":8: dry run failed: bad_data: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testsupport::MakeTempDir() + "/c.yaml";
    testsupport::WriteFile(path, c.yaml);
    const auto r = RunCheck({"-config", path, "-next", "0", "-once"});
    if (c.want.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind(path + c.want, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
  }
  EXPECT_TRUE(receiver.Requests().empty());
}

}  // namespace

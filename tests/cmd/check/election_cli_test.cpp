// The checker and the "leaderElection" section: a usable section is no
// problem, an unusable one is reported at its line, and -once delivers
// without asking any etcd.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;

testsupport::ProcessResult Check(const std::string& yaml, std::vector<std::string> extra = {}) {
  const std::string path = testsupport::MakeTempDir() + "/c.yaml";
  testsupport::WriteFile(path, yaml);
  std::vector<std::string> args = {P2K_CHECK_BINARY, "-config", path, "-next", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return testsupport::Run(args, 20s, {"TZ=UTC"});
}

std::string Link(const std::string& prom, const std::string& url) {
  return "links:\n  - {cron: '0 */5 * * * *', prometheus: '" + prom +
         "', query: 'label_replace(vector(6), \"instance\", \"sbc-1\", \"\", \"\")',\n"
         "     siteuuid: s1, linkid: l1, source: A,\n"
         "     exportTargets: [{type: http, name: kivo, method: post, url: '" + url + "'}]}\n";
}

TEST(CheckElection, UsableSectionIsNoProblemAndOnceIgnoresTheElection) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  const auto r = Check(Link(testsupport::SharedPrometheus().url(), "http://127.0.0.1:1") +
                           "leaderElection:\n  endpoints: [" + dead + "]\n  key: /k\n  ttl: 3s\n",
                       {"-once"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("POST http://127.0.0.1:1/kivo/KivoNOC/statistics/s1/links\n"), std::string::npos)
      << r.out;
}

TEST(CheckElection, UnusableSectionAtItsLine) {
  struct Case {
    std::string_view name, section, want;
  };
  const Case cases[] = {
      {"ttl under 2s", "leaderElection:\n  endpoints: [http://a:1]\n  key: k\n  ttl: 1s\n",
       ":5: config error: leaderElection: ttl \"1s\" is under 2s; a start exits with status 1, "
       "a reload keeps the running configuration\n"},
      {"endpoints as one text", "leaderElection:\n  endpoints: http://a:1\n  key: k\n",
       ":5: config error: leaderElection: line 6: endpoints must be a list of URLs; a start exits with status 1,"
       " a reload keeps the running configuration\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Check(Link("http://127.0.0.1:9090", "http://127.0.0.1:1") + std::string(c.section));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
  }
}

}  // namespace

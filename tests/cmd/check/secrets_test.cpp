// The real prom2kivo-check on a file full of credentials in every form that
// the service masks: no output mode shows any of them.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/text/base64.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

TEST(CheckSecrets, NoOutputModeShowsACredential) {
  // A Prometheus that echoes the Authorization header in its error, as a
  // hostile or careless peer may.
  testsupport::LoopbackPeer prometheus([](const testsupport::Received& req, int) {
    return testsupport::Canned(
        400, "{\"status\":\"error\",\"errorType\":\"bad_data\",\"error\":\"seen " +
                 req.Header("Authorization") + "\"}");
  });
  const std::string port = std::to_string(prometheus.port());
  const std::string keys = "?token=QTOK%2DEN123456&apikey=APIKEY123456&access_token=ACCESS123456"
                           "&password=QPASS123456";
  const std::string yaml =
      "links:\n"
      "  - cron: '0 */5 * * * *'\n"
      "    prometheus: 'http://puser:PromPass%21x@127.0.0.1:" + port + "/'\n"
      "    query: up\n"
      "    siteuuid: s\n"
      "    exportTargets:\n"
      "      - {type: http, name: kivo, method: post, url: 'http://127.0.0.1:1/a" + keys + "',\n"
      "         auth: {type: basic, username: noc, password: AuthPass%2Fy}}\n"
      "      - {type: http, name: kivo, url: 'ftp://TOKENUSER123456@127.0.0.1:1/b" + keys + "'}\n"
      "      - {type: HTTP, name: kivo, url: 'http://xuser:UrlPass77@h/'}\n"
      "  - cron: nonsense\n"
      "    prometheus: 'http://puser:PromPass%21x@[::1'\n"
      "    exportTargets: [{type: http, url: 'http://TOKENUSER123456@h:1" + keys + "#f'}]\n";
  const std::vector<std::string> hidden = {
      "PromPass", "AuthPass", "UrlPass77", "TOKENUSER123456", "QTOK", "APIKEY123456",
      "ACCESS123456", "QPASS123456",
      // The tokens that basic authorization sends, as the peer echoes them.
      platform::text::Base64("puser:PromPass!x"), platform::text::Base64("puser:PromPass%21x"),
      platform::text::Base64("noc:AuthPass%2Fy"), platform::text::Base64("xuser:UrlPass77"),
      platform::text::Base64("TOKENUSER123456:")};

  const std::string dir = testsupport::MakeTempDir();
  const std::string good = dir + "/c.yaml";
  const std::string refused = dir + "/refused.yaml";
  testsupport::WriteFile(good, yaml);
  testsupport::WriteFile(refused, yaml + "logLevel: [x]\n");
  struct Mode {
    std::string name;
    std::vector<std::string> args;
  };
  const Mode kModes[] = {
      {"listing", {"-config", good}},
      {"problems only", {"-config", good, "-next", "0"}},
      {"dry run", {"-config", good, "-next", "1", "-once"}},
      {"refused", {"-config", refused, "-once"}},
  };
  for (const Mode& m : kModes) {
    SCOPED_TRACE(m.name);
    std::vector<std::string> argv = m.args;
    argv.insert(argv.begin(), P2K_CHECK_BINARY);
    const auto r = testsupport::Run(argv, 30s, {"TZ=UTC"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err, "");
    for (const std::string& secret : hidden) {
      EXPECT_EQ(r.out.find(secret), std::string::npos) << secret << " in\n" << r.out;
      EXPECT_EQ(r.err.find(secret), std::string::npos) << secret << " in\n" << r.err;
    }
    if (m.name == "dry run") {
      // The run reached the peer, which echoed the header, and failed.
      EXPECT_NE(r.err.find(good + ":2: dry run failed: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("seen Basic ***"), std::string::npos) << r.err;
    }
  }
}

}  // namespace

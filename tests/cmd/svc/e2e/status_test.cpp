// The status pages of the whole service: no credential shows on them in
// any form the log hides, with the addresses and export URLs that the log's
// own tests attack it with, a peer that echoes what it was sent, and
// entries whose names are their own passwords; each failing entry shows
// its cause. A reload that fails shows on the page with its message.
#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_peer.h"
#include "tests/support/metrics_port.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;

struct Case {
  std::string source;  // names the entry
  std::string prometheus;
  std::string url;       // the export target's
  std::string password;  // its basic auth password
  std::string linkid;    // "" for the source
};

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string Config(const std::vector<Case>& cases) {
  std::string yaml = "links:\n";
  for (const Case& c : cases) {
    yaml += "  - cron: '* * * * * *'\n    prometheus: " + Quoted(c.prometheus) +
            "\n    query: vector(6)\n    siteuuid: site\n    source: " + Quoted(c.source) +
            "\n    linkid: " + Quoted(c.linkid.empty() ? c.source : c.linkid) +
            "\n    exportTargets:\n      - type: http\n        url: " + Quoted(c.url) +
            "\n        method: post\n        name: kivo\n        auth:\n"
            "          type: basic\n          username: noc\n          password: " +
            Quoted(c.password) + "\n";
  }
  return yaml;
}

std::string Body(const std::string& answer) {
  const size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? "" : answer.substr(at + 4);
}

// The states of the entries by their source, and each one's last error.
std::map<std::string, std::pair<std::string, std::string>> Entries(const std::string& json) {
  std::map<std::string, std::pair<std::string, std::string>> out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(json).get(doc)) return out;
  simdjson::dom::array entries;
  if (doc["entries"].get(entries)) return out;
  for (simdjson::dom::element e : entries) {
    std::string_view source, state, error;
    if (e["source"].get(source) || e["state"].get(state)) continue;
    if (e["last_run"]["error"].get(error)) error = "";
    out[std::string(source)] = {std::string(state), std::string(error)};
  }
  return out;
}

TEST(StatusPages, ShowNoSecretInAnyForm) {
  const std::string prom = testsupport::SharedPrometheus().url();
  const std::string host = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  testsupport::LoopbackPeer echo([](const testsupport::Received& req, int) {
    return testsupport::Canned(
        401, "bad credentials " + req.Header("Authorization") + " (noc:EXPPASS12)", "text/plain");
  });
  const std::vector<Case> cases = {
      {"prom-hash", "http://user:PROM#PASS1@" + host, echo.Url(), "AUTHPASS1", ""},
      {"prom-slash", "http://user:PROM/PASS2@" + host, echo.Url(), "AUTHPASS2", ""},
      {"prom-one-slash", "http:/user:PROMPASS3@" + host, echo.Url(), "AUTHPASS3", ""},
      {"prom-token-and-key", "http://TOKEN-0123456789@" + host + "/?api_key=APIKEY-0123456789",
       echo.Url(), "AUTHPASS4", ""},
      {"export-hash", prom, "http://user:EXP#PASS9@" + host, "AUTHPASS9", ""},
      {"export-at-in-path", prom, "http://user:EXPPASS14@" + host + "/a@b", "AUTHPASS14", ""},
      {"echo", prom, echo.Url(), "EXPPASS12", ""},
      // Names that are the entry's own passwords.
      {"named-by-password", prom, "http://" + host, "SECRETNAME15", "SECRETNAME15"},
  };
  const std::vector<std::string> secrets = {
      "PROM#PASS1", "PASS1", "PROM/PASS2", "PASS2", "PROMPASS3", "TOKEN-0123456789",
      "APIKEY-0123456789", "EXP#PASS9", "PASS9", "EXPPASS14", "AUTHPASS", "EXPPASS12",
      "bm9jOkVYUFBBU1MxMg==", "SECRETNAME15", "PROM%23PASS1", "EXP%23PASS9"};
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/config.yaml", Config(cases));
  testsupport::Child service({P2K_BINARY, "-config", dir + "/config.yaml"},
                             {"PROM2KIVO_METRICS_ADDRESS=127.0.0.1:0",
                              "PROM2KIVO_RELOAD_ON_SIGHUP=1", "HTTP_PROXY=", "http_proxy=",
                              "HTTPS_PROXY=", "https_proxy=", "NO_PROXY=", "no_proxy="});
  const int port = testsupport::MetricsPort(service);
  ASSERT_NE(port, 0) << service.Err();

  std::map<std::string, std::pair<std::string, std::string>> entries;
  const auto failed = [&] {
    for (const Case& c : cases) {
      if (entries[c.source].first != "failing") return false;
    }
    return true;
  };
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    entries = Entries(Body(testsupport::HttpGet(port, "/api/v1/status")));
    if (failed()) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(failed()) << service.Err();
  // The cause as the run-failure line ends with it.
  EXPECT_EQ(entries["echo"].second, "Error make " + echo.Url() +
                                        ", status: 401 Unauthorized, body: bad credentials Basic *** (noc:***)");
  EXPECT_EQ(entries["prom-hash"].second,
            "parse Prometheus address: Port number was not a decimal number between 0 and 65535");

  // A reload that fails shows with its message; the entries stay.
  testsupport::WriteFile(dir + "/config.yaml", "links: {cron: 1}\n");
  service.Signal(SIGHUP);
  ASSERT_TRUE(service.WaitForErr("Configuration reload failed", 10s)) << service.Err();

  const std::string json = Body(testsupport::HttpGet(port, "/api/v1/status"));
  const std::string html = Body(testsupport::HttpGet(port, "/status"));
  const std::string failing = Body(testsupport::HttpGet(port, "/status?state=failing"));
  EXPECT_NE(json.find(R"("reload":{"result":"failure")"), std::string::npos) << json;
  EXPECT_NE(json.find("cannot unmarshal !!map into []appconfig.Link"), std::string::npos) << json;
  EXPECT_EQ(Entries(json).size(), cases.size());
  EXPECT_NE(html.find("last reload failed"), std::string::npos);
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(json.find(secret), std::string::npos) << json;
    EXPECT_EQ(html.find(secret), std::string::npos) << html;
    EXPECT_EQ(failing.find(secret), std::string::npos);
  }
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10s).exit_code, 0);
}

}  // namespace

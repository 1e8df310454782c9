// The status page as a person sees it: the whole service with a healthy, a
// failing, a rejected and a hostile entry, and headless Chromium loading
// /status. The rendered DOM must show each entry in its state, the hostile
// texts as text (no element, no script run), and a screenshot must come
// out. With P2K_SCREENSHOT set, the screenshot is also copied there (how
// the README's picture is made).
#include <gtest/gtest.h>
#include <simdjson.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_peer.h"
#include "tests/support/metrics_port.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
// A page load in a cold headless browser; far above what it takes.
constexpr auto kBrowserTimeout = 90s;

std::string Config(const std::string& prom, const std::string& receiver, int refused_port) {
  const std::string target = "exportTargets: [{type: http, name: kivo, method: post, url: '" + receiver + "'}]";
  return "links:\n"
         "  - cron: '* * * * * *'\n"
         "    prometheus: '" + prom + "'\n"
         "    query: vector(6)\n"
         "    siteuuid: 0d5b7c1e-healthy\n"
         "    linkid: healthy-link\n"
         "    source: edge-1\n"
         "    " + target + "\n"
         "  - cron: '* * * * * *'\n"
         "    prometheus: 'http://127.0.0.1:" + std::to_string(refused_port) + "'\n"
         "    query: vector(6)\n"
         "    siteuuid: 0d5b7c1e-failing\n"
         "    linkid: failing-link\n"
         "    source: edge-2\n"
         "    " + target + "\n"
         "  - cron: '@every 1h '\n"
         "    linkid: rejected-link\n"
         "  - cron: '* * * * * *'\n"
         "    prometheus: '" + prom + "'\n"
         "    query: vector(6)\n"
         "    siteuuid: \"</td></tr></table><h1 id=injected>x</h1>\"\n"
         "    linkid: \"<script>document.title='owned'</script><img src=x onerror=\\\"document.title='owned'\\\">\"\n"
         "    source: \"' onmouseover='x\"\n"
         "    " + target + "\n";
}

// The state of each entry by its linkid, from the JSON.
std::map<std::string, std::string> States(int port) {
  std::map<std::string, std::string> out;
  const std::string answer = testsupport::HttpGet(port, "/api/v1/status");
  const size_t body = answer.find("\r\n\r\n");
  if (body == std::string::npos) return out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  if (parser.parse(answer.substr(body + 4)).get(doc)) return out;
  simdjson::dom::array entries;
  if (doc["entries"].get(entries)) return out;
  for (simdjson::dom::element e : entries) {
    std::string_view linkid, state;
    if (e["linkid"].get(linkid) || e["state"].get(state)) continue;
    out[std::string(linkid)] = std::string(state);
  }
  return out;
}

// Chromium's arguments for `what` ("--dump-dom", "--screenshot=…") on `url`.
std::vector<std::string> Browser(const std::string& profile, const std::string& what,
                                 const std::string& url) {
  std::vector<std::string> argv = {kChromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile,
                                   "--window-size=1400,720"};
  // Chromium refuses to run as root inside its sandbox.
  if (::geteuid() == 0) argv.push_back("--no-sandbox");
  argv.push_back(what);
  argv.push_back(url);
  return argv;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(StatusPageInChromium, ShowsEveryEntryAndRunsNothingOfTheFile) {
  ASSERT_EQ(::access(kChromium, X_OK), 0) << kChromium << " is missing: run scripts/install-deps";
  auto& prom = testsupport::SharedPrometheus();
  testsupport::LoopbackPeer receiver;
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/config.yaml",
                         Config(prom.url(), receiver.Url(), testsupport::FreePort()));
  testsupport::Child service({P2K_BINARY, "-config", dir + "/config.yaml"},
                             {"PROM2KIVO_METRICS_ADDRESS=127.0.0.1:0"});
  const int port = testsupport::MetricsPort(service);
  ASSERT_NE(port, 0) << service.Err();

  std::map<std::string, std::string> states;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    states = States(port);
    if (states["healthy-link"] == "ok" && states["failing-link"] == "failing") break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(states["healthy-link"], "ok") << service.Err();
  ASSERT_EQ(states["failing-link"], "failing");
  EXPECT_EQ(states["rejected-link"], "never");

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/status";
  const std::vector<std::string> env = {"HOME=" + dir};
  const auto dom = testsupport::Run(Browser(dir + "/profile-dom", "--dump-dom", url), kBrowserTimeout, env);
  ASSERT_EQ(dom.exit_code, 0) << dom.err;
  const std::string& html = dom.out;
  // No script of the file ran, and no element of it was made.
  EXPECT_NE(html.find("<title>prom2kivo status</title>"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("id=\"injected\""), std::string::npos);
  EXPECT_EQ(html.find("onmouseover=\""), std::string::npos);
  EXPECT_NE(html.find("&lt;script&gt;document.title='owned'&lt;/script&gt;&lt;img src=x"),
            std::string::npos);
  EXPECT_NE(html.find("&lt;/td&gt;&lt;/tr&gt;&lt;/table&gt;&lt;h1 id=injected&gt;"), std::string::npos);
  // One row per entry, in its state, the failing ones first with the cause.
  EXPECT_EQ(Count(html, "<tr class=\""), 4u);
  const size_t failing = html.find("<tr class=\"failing\">");
  const size_t ok = html.find("<tr class=\"ok\">");
  ASSERT_NE(failing, std::string::npos);
  ASSERT_NE(ok, std::string::npos);
  EXPECT_LT(failing, ok);
  EXPECT_NE(html.find("failing-link", failing), std::string::npos);
  EXPECT_NE(html.find("Couldn't connect to server", failing), std::string::npos);
  EXPECT_NE(html.find("cron rejected"), std::string::npos);
  EXPECT_NE(html.find("href=\"?state=failing\""), std::string::npos);

  const std::string png = dir + "/status.png";
  const auto shot =
      testsupport::Run(Browser(dir + "/profile-shot", "--screenshot=" + png, url), kBrowserTimeout, env);
  ASSERT_EQ(shot.exit_code, 0) << shot.err;
  const std::string image = testsupport::ReadFile(png);
  EXPECT_GT(image.size(), 10'000u);
  EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  if (const char* keep = std::getenv("P2K_SCREENSHOT"); keep != nullptr && *keep != '\0') {
    testsupport::WriteFile(keep, image);
  }
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10s).exit_code, 0);
}

}  // namespace

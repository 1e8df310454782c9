#include "cmd/check/check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include "internal/appconfig/init.h"
#include "tests/support/process.h"
#include "tests/support/status.h"
#include "tests/support/time_bound.h"

using testsupport::IsOk;

namespace check {
namespace {

// 2024-05-01 10:00:00.5 UTC, a Wednesday.
const auto kNow = std::chrono::system_clock::from_time_t(1714557600) + std::chrono::milliseconds(500);

// Each test runs in a fresh directory of its own, on a pinned zone, so that
// the file is "c.yaml" in every expected line and fire times are fixed.
class CheckTest : public testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    Zone("UTC");
    ASSERT_EQ(chdir(testsupport::MakeTempDir().c_str()), 0);
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void Zone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  static Report CheckText(const std::string& yaml, int next_runs = 3, bool records = false) {
    testsupport::WriteFile("c.yaml", yaml);
    return Check("c.yaml", kNow, next_runs, records);
  }

 private:
  std::optional<std::string> saved_tz_;
};

// A link job the checker has nothing to say about; cases replace one line.
constexpr std::string_view kGoodLink =
    "links:\n"
    "  - cron: '0 */5 * * * *'\n"            // 2
    "    prometheus: http://127.0.0.1:9090\n" // 3
    "    query: up\n"                         // 4
    "    siteuuid: s-1\n"                     // 5
    "    exportTargets:\n"                    // 6
    "      - type: http\n"                    // 7
    "        url: http://127.0.0.1:8080\n"    // 8
    "        method: post\n"                  // 9
    "        name: kivo\n";                   // 10

std::string Replace(std::string_view line, std::string_view with) {
  std::string text(kGoodLink);
  const std::size_t at = text.find(line);
  if (at == std::string::npos) std::abort();
  return text.replace(at, line.size(), with);
}

constexpr std::string_view kExits = "; a start exits with status 1, a reload keeps the running configuration";
constexpr std::string_view kRunFails = ": every run of this job fails at this target, and the targets after it get nothing";

TEST_F(CheckTest, BrokenConfigurationsTable) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;  // the problem lines, exactly
    bool faulty = true;
  };
  const std::string never = ": the service never runs this job";
  const Case kCases[] = {
      {"good", std::string(kGoodLink), "", false},
      {"key in the wrong letter case", Replace("    exportTargets:", "    exporttargets:"),
       "c.yaml:2: no export targets: every run of this job queries Prometheus and sends nothing\n"
       "c.yaml:6: key \"exporttargets\" in a links entry is not \"exportTargets\" (keys are "
       "case-sensitive): the service ignores it and its value\n"},
      {"link instead of links", Replace("links:", "link:"),
       "c.yaml:1: unknown key \"link\" at the top level (did you mean \"links\"?): the service "
       "ignores it and its value\n"
       "c.yaml:1: no jobs: \"links\" and \"callStats\" are both empty, so the service starts and "
       "runs nothing\n"},
      {"unknown key without a likely meaning", Replace("    query: up\n", "    query: up\n    colour: red\n"),
       "c.yaml:5: unknown key \"colour\" in a links entry: the service ignores it and its value\n"},
      {"a misspelt descriptor", Replace("'0 */5 * * * *'", "'@evry 1m'"),
       "c.yaml:2: cron expression \"@evry 1m\" is rejected (unknown descriptor: \"@evry 1m\")" + never + "\n"},
      {"seven fields", Replace("'0 */5 * * * *'", "'0 0 */5 * * * 2024'"),
       "c.yaml:2: cron expression \"0 0 */5 * * * 2024\" is rejected (expected 5 or 6 fields, "
       "found 7: \"0 0 */5 * * * 2024\")" + never + "\n"},
      {"a value out of range", Replace("'0 */5 * * * *'", "'0 0 0 * * 7'"),
       "c.yaml:2: cron expression \"0 0 0 * * 7\" is rejected (day of week field: value 7 "
       "outside 0-6 in \"7\")" + never + "\n"},
      // Line breaks in a value stay escaped, so every problem is one line.
      {"line break in the expression", Replace("'0 */5 * * * *'", "\"0 0\\n*\""),
       "c.yaml:2: cron expression \"0 0\\n*\" is rejected (expected 5 or 6 fields, found 3: "
       "\"0 0\\n*\")" + never + "\n"},
      {"no cron at all", Replace("  - cron: '0 */5 * * * *'\n    prometheus", "  - prometheus"),
       "c.yaml:2: cron expression \"\" is rejected (empty expression)" + never + "\n"},
      {"never fires", Replace("'0 */5 * * * *'", "'0 0 0 30 2 *'"),
       "c.yaml:2: cron expression \"0 0 0 30 2 *\" matches no time within five years" + never + "\n"},
      {"five fields run every few seconds", Replace("'0 */5 * * * *'", "'*/5 * * * *'"),
       "c.yaml:2: note: cron expression \"*/5 * * * *\" has 5 fields: the first, \"*/5\", is the "
       "seconds (then minutes, hours, day of month, month; day of week is \"*\")\n",
       false},
      {"empty file", "", "c.yaml:1: no jobs: \"links\" and \"callStats\" are both empty, so the "
                         "service starts and runs nothing\n"},
      {"only comments and empty lists", "# nothing\nlinks: []\ncallStats:\n",
       "c.yaml:2: no jobs: \"links\" and \"callStats\" are both empty, so the service starts and "
       "runs nothing\n"},
      {"log level warning", "logLevel: warning\n" + std::string(kGoodLink),
       "c.yaml:1: logLevel \"warning\" is not one of debug, info, warn, error (did you mean "
       "\"warn\"?): the service logs at info\n"},
      // A key that only holds anchors for reuse is a note; the job runs.
      {"anchors kept under a key of their own",
       "x-targets: &noc [{type: http, url: 'http://127.0.0.1:8080', method: post, name: kivo}]\n" +
           Replace("    exportTargets:\n      - type: http\n        url: http://127.0.0.1:8080\n"
                   "        method: post\n        name: kivo\n",
                   "    exportTargets: *noc\n"),
       "c.yaml:1: note: key \"x-targets\" at the top level is not a setting: the service ignores "
       "it; its anchors serve the aliases\n",
       false},
      {"log level in capitals", "logLevel: Debug\n" + std::string(kGoodLink),
       "c.yaml:1: logLevel \"Debug\" is not one of debug, info, warn, error (did you mean "
       "\"debug\"?): the service logs at info\n"},
      {"prometheus address that does not parse", Replace("http://127.0.0.1:9090", "'http://[::1'"),
       "c.yaml:3: prometheus address \"http://[::1\" does not parse (Bad IPv6 address): every run "
       "of this job fails before its first query\n"},
      // What does not parse shows, with the password masked.
      {"prometheus address whose user does not parse",
       Replace("http://127.0.0.1:9090", "'http://us er:pw-1@127.0.0.1:27190'"),
       "c.yaml:3: prometheus address \"http://us er:********@127.0.0.1:27190\" does not parse (Bad "
       "user): every run of this job fails before its first query\n"},
      {"prometheus address whose password does not parse",
       Replace("http://127.0.0.1:9090", "'http://u:p w:x@y@127.0.0.1:27190'"),
       "c.yaml:3: prometheus address \"http://u:********@127.0.0.1:27190\" does not parse (Bad "
       "password): every run of this job fails before its first query\n"},
      {"export url whose user does not parse", Replace("http://127.0.0.1:8080", "'http://n oc:pw-2@127.0.0.1:1'"),
       "c.yaml:8: export target url \"http://n oc:********@127.0.0.1:1\" does not parse (Bad user)" +
           std::string(kRunFails) + "\n"},
      {"no prometheus address", Replace("    prometheus: http://127.0.0.1:9090\n", ""),
       "c.yaml:2: no prometheus address: every run of this job fails before its first query\n"},
      {"prometheus over another scheme", Replace("http://127.0.0.1:9090", "ftp://127.0.0.1:9090"),
       "c.yaml:3: prometheus address \"ftp://127.0.0.1:9090\" is not http or https: every run of "
       "this job fails before its first query\n"},
      {"export type in capitals", Replace("type: http", "type: HTTP"),
       "c.yaml:7: export target type \"HTTP\" is not \"http\": every run of this job fails at this "
       "target with \"unsupported export type\", and the targets after it get nothing\n"},
      {"export name", Replace("name: kivo", "name: noc"),
       "c.yaml:10: export target name \"noc\" is not \"kivo\": every run of this job fails at "
       "this target with \"unsupported export name\", and the targets after it get nothing\n"},
      {"no url", Replace("        url: http://127.0.0.1:8080\n", ""),
       "c.yaml:7: export target has no url: every run of this job fails at this target with "
       "\"URL undefined for export target kivo\", and the targets after it get nothing\n"},
      {"url without a host", Replace("http://127.0.0.1:8080", "http:///noc"),
       "c.yaml:8: export target url \"http:///noc\" has no host" + std::string(kRunFails) + "\n"},
      {"url that does not parse", Replace("http://127.0.0.1:8080", "noc.example"),
       "c.yaml:8: export target url \"noc.example\" does not parse (Bad scheme)" + std::string(kRunFails) + "\n"},
      {"url with a trailing slash", Replace("http://127.0.0.1:8080", "http://127.0.0.1:8080/"),
       "c.yaml:8: note: export target url \"http://127.0.0.1:8080/\" ends in \"/\": documents go "
       "to a path with \"//kivo/KivoNOC/statistics\" in it\n",
       false},
      {"method with a blank", Replace("method: post", "method: 'po st'"),
       "c.yaml:9: export target method \"po st\" is not an HTTP method" + std::string(kRunFails) + "\n"},
      {"auth of another type", Replace("name: kivo\n", "name: kivo\n        auth: {type: bearer, password: x}\n"),
       "c.yaml:11: auth type \"bearer\" is not \"basic\": the service sends no credentials to this target\n"},
      {"auth without a type", Replace("name: kivo\n", "name: kivo\n        auth:\n          username: u\n"),
       "c.yaml:11: auth has a username or password but no type \"basic\": the service sends no "
       "credentials to this target\n"},
      {"no query", Replace("    query: up\n", ""),
       "c.yaml:2: no query: every run of this job fails at its query\n"},
      {"call statistics without nodes",
       "callStats:\n  - cron: '@every 1m'\n    prometheus: http://127.0.0.1:9090\n"
       "    exportTargets: [{type: http, url: 'http://h', method: post, name: kivo}]\n",
       "c.yaml:2: no nodes: every run of this job queries nothing and sends nothing\n"},
      {"a node without its queries",
       "callStats:\n  - cron: '@every 1m'\n    prometheus: http://127.0.0.1:9090\n"
       "    exportTargets: [{type: http, url: 'http://h', method: post, name: kivo}]\n"
       "    nodes:\n      - siteuuid: a\n        numberofCalls: x\n        condition: c\n",
       "c.yaml:6: no numberofactivecalls: every run of this job fails at this node's queries, and "
       "later nodes get nothing\n"
       "c.yaml:6: no numberofcalls: every run of this job fails at this node's queries, and later "
       "nodes get nothing\n"
       "c.yaml:7: key \"numberofCalls\" in a callStats node is not \"numberofcalls\" (keys are "
       "case-sensitive): the service ignores it and its value\n"},
      // Shared through an alias, a bad target is named once, at its anchor.
      {"alias shares a bad target",
       Replace("exportTargets:\n      - type: http", "exportTargets: &t\n      - type: HTTP") +
           "callStats:\n  - cron: '@every 1m'\n    prometheus: http://127.0.0.1:9090\n"
           "    exportTargets: *t\n    nodes: [{siteuuid: a, numberofactivecalls: a, "
           "numberofcalls: b, condition: c}]\n",
       "c.yaml:7: export target type \"HTTP\" is not \"http\": every run of this job fails at this "
       "target with \"unsupported export type\", and the targets after it get nothing\n"},
      // A key that a merge brings in is named where it is written.
      {"merged key in the wrong case",
       "links:\n  - &a\n    cron: '0 * * * * *'\n    prometheus: http://127.0.0.1:9090\n"
       "    query: up\n    Siteuuid: s\n"
       "    exportTargets: [{type: http, url: 'http://h', method: post, name: kivo}]\n"
       "  - <<: *a\n    cron: 'bad'\n",
       "c.yaml:2: no siteuuid: every document of this job goes to "
       "\".../kivo/KivoNOC/statistics//links\"\n"
       "c.yaml:6: key \"Siteuuid\" in a links entry is not \"siteuuid\" (keys are case-sensitive): "
       "the service ignores it and its value\n"
       "c.yaml:8: no siteuuid: every document of this job goes to "
       "\".../kivo/KivoNOC/statistics//links\"\n"
       "c.yaml:8: links entry goes where the one at line 2 goes (siteuuid \"\", linkid \"\", url "
       "\"http://h\"): the NOC keeps one document for both, so each overwrites the other\n"
       "c.yaml:9: cron expression \"bad\" is rejected (expected 5 or 6 fields, found 1: \"bad\")" +
           never + "\n"},
      // Load failures: exactly the service's message, at the line it names.
      {"syntax fault", "links:\n  - cron: x\n   bad: [\n",
       "c.yaml:3: failed to load unmarshal configuration file: yaml: line 3: did not find "
       "expected '-' indicator; a start exits with status 1, "
       "a reload keeps the running configuration\n"},
      {"two values of the wrong kind", "links: {a: 1}\ncallStats: x\n",
       "c.yaml:1: failed to load unmarshal configuration file: yaml: unmarshal errors: line 1: "
       "cannot unmarshal !!map into []appconfig.Link; a start exits with status 1, "
       "a reload keeps the running configuration\n"
       "c.yaml:2: failed to load unmarshal configuration file: yaml: unmarshal errors: line 2: "
       "cannot unmarshal !!str `x` into []appconfig.CallStat; a start exits with status 1, "
       "a reload keeps the running configuration\n"},
      {"obsolete layout", std::string(kGoodLink) + "queries:\n  - cron: x\n",
       "c.yaml:11: config error: queries should be renamed to links" + std::string(kExits) + "\n"},
  };
  // Why an address does not parse is libcurl's wording, which differs
  // between its versions ("Bad user" in 7.88, "Malformed input to a URL
  // function" in 8.14): the line is compared with that cause left out, and
  // the cause must be there.
  const std::regex cause(R"(does not parse \(([^)]+)\))");
  const auto framed = [&cause](const std::string& lines) {
    return std::regex_replace(lines, cause, "does not parse (<cause>)");
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Report report = CheckText(c.yaml);
    const std::string got = report.ProblemLines("c.yaml");
    EXPECT_EQ(framed(got), framed(c.want));
    if (std::regex_search(c.want, cause)) {
      EXPECT_TRUE(std::regex_search(got, cause)) << got;
    }
    EXPECT_EQ(report.Faulty(), c.faulty);
  }
}

// What the service does differently from what the file says, though every
// job runs: each gap is named at its line.
TEST_F(CheckTest, GapsBetweenTheFileAndWhatTheServiceDoes) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;
    bool faulty = true;
  };
  const std::string refused = "failed to load unmarshal configuration file: ";
  const std::string here = std::filesystem::current_path().string();
  testsupport::WriteFile("pw", "from-a-file\n");
  const testsupport::TimeBound bound(120);  // a check that waits on the FIFO ends the program
  ASSERT_EQ(::mkfifo("fifo", 0600), 0);
  ASSERT_EQ(::symlink("pw", "pw-link"), 0);
  auto auth = [](const std::string& fields) {
    return Replace("name: kivo\n", "name: kivo\n        auth: {type: basic, username: u, " +
                                       fields + "}\n");
  };
  const std::string in_clear =
      "c.yaml:11: note: auth type \"basic\" to a plain http url: the password crosses the "
      "network in clear\n";
  const Case kCases[] = {
      {"empty siteuuid", Replace("siteuuid: s-1", "siteuuid: ''"),
       "c.yaml:5: no siteuuid: every document of this job goes to "
       "\".../kivo/KivoNOC/statistics//links\"\n"},
      {"empty siteuuid of a node",
       "callStats:\n  - cron: '@every 1m'\n    prometheus: http://127.0.0.1:9090\n"
       "    exportTargets: [{type: http, url: 'http://h', method: post, name: kivo}]\n"
       "    nodes: [{siteuuid: ~, numberofactivecalls: a, numberofcalls: b, condition: c}]\n",
       "c.yaml:5: no siteuuid: this node's documents go to "
       "\".../kivo/KivoNOC/statistics//calls\"\n"},
      {"a key given twice", Replace("    query: up\n", "    query: up\n    query: down\n"),
       "c.yaml:5: key \"query\" is given twice in a links entry: the service takes the later "
       "value and ignores the earlier one\n"},
      {"url with a fragment", Replace("http://127.0.0.1:8080", "http://127.0.0.1:8080/#noc"),
       "c.yaml:8: export target url \"http://127.0.0.1:8080/#noc\" has a fragment: the document's "
       "path is appended to it, and a fragment is never sent, so every document goes to "
       "\"http://127.0.0.1:8080/\"\n"},
      // Documents go to /in with the path in the query; no value shows.
      {"url with a query", Replace("http://127.0.0.1:8080", "'http://127.0.0.1:8080/in?api_key=K-123&v=2'"),
       "c.yaml:8: export target url \"http://127.0.0.1:8080/in?api_key=***&v=***\" has a query: the "
       "document's path is appended to it, so every document goes to \"http://127.0.0.1:8080/in\" "
       "with the query \"api_key=***&v=***/kivo/KivoNOC/statistics/...\"\n"},
      {"url ending in a lone question mark", Replace("http://127.0.0.1:8080", "'http://127.0.0.1:8080/in?'"),
       "c.yaml:8: export target url \"http://127.0.0.1:8080/in?\" has a query: the document's path "
       "is appended to it, so every document goes to \"http://127.0.0.1:8080/in\" with the query "
       "\"/kivo/KivoNOC/statistics/...\"\n"},
      {"url with a query and a fragment", Replace("http://127.0.0.1:8080", "'http://127.0.0.1:8080/in?token#x'"),
       "c.yaml:8: export target url \"http://127.0.0.1:8080/in?***#x\" has a fragment: the "
       "document's path is appended to it, and a fragment is never sent, so every document goes to "
       "\"http://127.0.0.1:8080/in?***\"\n"},
      // The url is shown with the host it connects to, whatever "@" follows.
      {"url with user information, an @ in its path and a fragment",
       Replace("http://127.0.0.1:8080", "'http://u:pw-in-url@127.0.0.1:1/a@b#noc'"),
       "c.yaml:8: export target url \"http://u:********@127.0.0.1:1/********@b#noc\" has a "
       "fragment: the document's path is appended to it, and a fragment is never sent, so every "
       "document goes to \"http://u:********@127.0.0.1:1/********@b\"\n"},
      {"no method", Replace("        method: post\n", ""),
       "c.yaml:7: export target has no method: the service sends every document to it as a GET "
       "with a body\n"},
      {"a method that is no standard one", Replace("method: post", "method: fetch"),
       "c.yaml:9: export target method \"fetch\" is not a standard HTTP method: the service sends "
       "it as \"FETCH\", which the interface is unlikely to accept\n"},
      {"basic auth over plain http",
       Replace("name: kivo\n", "name: kivo\n        auth: {type: Basic, username: u, password: s3cret-pw}\n"),
       "c.yaml:11: note: auth type \"basic\" to a plain http url: the password crosses the network "
       "in clear\n",
       false},
      {"a password from a file", auth("passwordFile: pw"), in_clear, false},
      {"a short password", auth("password: 'ab'"),
       "c.yaml:11: note: auth password is 2 bytes long: it is easy to guess, and the service's "
       "lines mask it only where it stands as a password\n" + in_clear,
       false},
      {"both password and passwordFile", auth("password: inline-pw, passwordFile: pw"),
       "c.yaml:11: auth gives both password and passwordFile: every run of this job fails at "
       "this target with \"auth of export target http://127.0.0.1:8080 gives both password and "
       "passwordFile\", and the targets after it get nothing\n" + in_clear},
      {"a passwordFile that is missing", auth("passwordFile: missing/pw"),
       "c.yaml:11: read password file \"" + here + "/missing/pw\": no such file or directory: every "
       "run of this job fails at this target until it can be read, and the targets after it get "
       "nothing\n" + in_clear},
      {"a passwordFile that is a directory", auth("passwordFile: ."),
       "c.yaml:11: read password file \"" + here + "\": is a directory: every run of this job fails "
       "at this target until it can be read, and the targets after it get nothing\n" + in_clear},
      // Refused before a byte is read, and never waited on.
      {"a passwordFile that is a FIFO", auth("passwordFile: fifo"),
       "c.yaml:11: read password file \"" + here + "/fifo\": is a FIFO, not a regular file: every "
       "run of this job fails at this target until it can be read, and the targets after it get "
       "nothing\n" + in_clear},
      {"a passwordFile that is the environment", auth("passwordFile: /proc/self/environ"),
       "c.yaml:11: read password file \"/proc/self/environ\": is on procfs, not a regular file: "
       "every run of this job fails at this target until it can be read, and the targets after it "
       "get nothing\n" + in_clear},
      {"a passwordFile that is a link to a file", auth("passwordFile: pw-link"), in_clear, false},
      {"a passwordFile on its own line",
       Replace("name: kivo\n", "name: kivo\n        auth:\n          type: basic\n"
                               "          passwordFile: missing/pw\n"),
       "c.yaml:12: note: auth type \"basic\" to a plain http url: the password crosses the "
       "network in clear\n"
       "c.yaml:13: read password file \"" + here + "/missing/pw\": no such file or directory: every "
       "run of this job fails at this target until it can be read, and the targets after it get "
       "nothing\n"},
      {"a timeout", Replace("name: kivo\n", "name: kivo\n        timeout: 1m30s\n"), "", false},
      {"a timeout without a unit", Replace("name: kivo\n", "name: kivo\n        timeout: 30\n"),
       "c.yaml:11: export target timeout \"30\" cannot serve: every run of this job fails at "
       "this target with \"timeout of export target http://127.0.0.1:8080: invalid duration "
       "\\\"30\\\"\", and the targets after it get nothing\n"},
      {"a timeout of zero", Replace("name: kivo\n", "name: kivo\n        timeout: 0s\n"),
       "c.yaml:11: export target timeout \"0s\" cannot serve: every run of this job fails at "
       "this target with \"timeout of export target http://127.0.0.1:8080: \\\"0s\\\" is not "
       "above zero\", and the targets after it get nothing\n"},
      {"a negative timeout, in a flow mapping",
       "links:\n  - cron: '0 */5 * * * *'\n    prometheus: http://127.0.0.1:9090\n"
       "    query: up\n    siteuuid: s-1\n    exportTargets:\n"
       "      - {type: http, url: 'http://h', method: post, name: kivo, timeout: -1s}\n",
       "c.yaml:7: export target timeout \"-1s\" cannot serve: every run of this job fails at "
       "this target with \"timeout of export target http://h: \\\"-1s\\\" is not above "
       "zero\", and the targets after it get nothing\n"},
      {"a timeout above the delivery limit",
       Replace("name: kivo\n", "name: kivo\n        timeout: 24h\n"),
       "c.yaml:11: export target timeout \"24h\" cannot serve: every run of this job fails at "
       "this target with \"timeout of export target http://127.0.0.1:8080: \\\"24h\\\" is "
       "above 60000s, the most a delivery may take\", and the targets after it get nothing\n"},
      {"the same link twice", std::string(kGoodLink) + std::string(kGoodLink).substr(7),
       "c.yaml:11: links entry is the same as the one at line 2: the service runs both, and "
       "sends every document twice\n"},
      // Through an alias, and once more: each copy names the first.
      {"the same node set twice through an alias",
       "callStats:\n  - &c\n    cron: '@every 1m'\n    prometheus: http://127.0.0.1:9090\n"
       "    exportTargets: [{type: http, url: 'https://h', method: post, name: kivo}]\n"
       "    nodes: [{siteuuid: a, numberofactivecalls: a, numberofcalls: b, condition: c}]\n"
       "  - *c\n  - cron: '@every 1m'\n    prometheus: http://127.0.0.1:9090\n"
       "    exportTargets: [{type: http, url: 'https://h', method: post, name: kivo}]\n"
       "    nodes: [{siteuuid: b, numberofactivecalls: a, numberofcalls: b, condition: c}]\n"
       "  - *c\n",
       "c.yaml:7: callStats entry is the same as the one at line 2: the service runs both, and "
       "sends every document twice\n"
       "c.yaml:12: callStats entry is the same as the one at line 2: the service runs both, and "
       "sends every document twice\n"},
      // Not the same entry, but one destination all the same.
      {"entries that differ only in a password are not the same",
       std::string(kGoodLink) + "        auth: {type: basic, username: u, password: pw-one}\n" +
           std::string(kGoodLink).substr(7) +
           "        auth: {type: basic, username: u, password: pw-two}\n",
       "c.yaml:11: note: auth type \"basic\" to a plain http url: the password crosses the "
       "network in clear\n"
       "c.yaml:12: links entry goes where the one at line 2 goes (siteuuid \"s-1\", linkid \"\", "
       "url \"http://127.0.0.1:8080\"): the NOC keeps one document for both, so each overwrites "
       "the other\n"
       "c.yaml:21: note: auth type \"basic\" to a plain http url: the password crosses the "
       "network in clear\n"},
      {"@every 0s", Replace("'0 */5 * * * *'", "'@every 0s'"),
       "c.yaml:2: cron expression \"@every 0s\" is an interval of zero or less: the service runs "
       "this job every second\n"},
      {"@every -5s", Replace("'0 */5 * * * *'", "'@every -5s'"),
       "c.yaml:2: cron expression \"@every -5s\" is an interval of zero or less: the service runs "
       "this job every second\n"},
      {"@every 500ms is once a second, as written", Replace("'0 */5 * * * *'", "'@every 500ms'"),
       "", false},
      {"an unknown anchor, at the alias", Replace("query: up", "query: *q"),
       "c.yaml:4: " + refused + "yaml: unknown anchor 'q' referenced" + std::string(kExits) + "\n"},
      {"an alias of the wrong kind, at the alias",
       Replace("siteuuid: s-1", "siteuuid: &s [a]") + "callStats:\n  - cron: *s\n",
       "c.yaml:5: " + refused + "yaml: unmarshal errors: line 5: cannot unmarshal !!seq into "
       "string" + std::string(kExits) + "\n" +
       "c.yaml:12: " + refused + "yaml: unmarshal errors: line 5: cannot unmarshal !!seq into "
       "string" + std::string(kExits) + "\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Report report = CheckText(c.yaml);
    EXPECT_EQ(report.ProblemLines("c.yaml"), c.want);
    EXPECT_EQ(report.Faulty(), c.faulty);
  }
}

// Two entries whose documents go to one place at the NOC overwrite each
// other: named at the later one's line, with the earlier one's line.
TEST_F(CheckTest, EntriesWithOneDestination) {
  const std::string links =
      "links:\n"
      "  - &a\n"                                 // 2
      "    cron: '0 */5 * * * *'\n"
      "    prometheus: http://127.0.0.1:9090\n"
      "    query: up\n"
      "    siteuuid: s-1\n"
      "    linkid: trunk-a\n"
      "    exportTargets: [{type: http, url: 'http://127.0.0.1:8080', method: post, name: kivo}]\n"
      "  - <<: *a\n"                             // 9
      "    query: down\n"
      "    siteuuid: s-2\n";
  auto edit = [](std::string text, std::string_view line, std::string_view with) {
    const std::size_t at = text.find(line);
    if (at == std::string::npos) std::abort();
    return text.replace(at, line.size(), with);
  };
  const std::string calls =
      "callStats:\n"
      "  - cron: '@every 1m'\n"                  // 2
      "    prometheus: http://127.0.0.1:9090\n"
      "    exportTargets: &t [{type: http, url: 'https://noc/in?k=K-SECRET9', method: post, name: kivo}]\n"
      "    nodes: &n\n"
      "      - {siteuuid: a, numberofactivecalls: x, numberofcalls: y, condition: z}\n"  // 6
      "      - {siteuuid: b, numberofactivecalls: x, numberofcalls: y, condition: z}\n"  // 7
      "  - cron: '@every 5m'\n"                  // 8
      "    prometheus: http://127.0.0.1:9090\n"
      "    exportTargets: [{type: http, url: 'https://other', method: post, name: kivo}]\n"
      "    nodes: *n\n";
  const std::string query =
      "c.yaml:4: export target url \"https://noc/in?k=***\" has a query: the document's path is "
      "appended to it, so every document goes to \"https://noc/in\" with the query "
      "\"k=***/kivo/KivoNOC/statistics/...\"\n";
  const std::string overwrite = ": the NOC keeps one document for both, so each overwrites the other\n";
  struct Case {
    std::string name, yaml, want;
  };
  const Case kCases[] = {
      {"a merge with a site of its own", links, ""},
      {"a merge that forgot its siteuuid", edit(links, "    siteuuid: s-2\n", ""),
       "c.yaml:9: links entry goes where the one at line 2 goes (siteuuid \"s-1\", linkid "
       "\"trunk-a\", url \"http://127.0.0.1:8080\")" + overwrite},
      {"one site, another linkid", edit(links, "    siteuuid: s-2\n", "    linkid: trunk-b\n"), ""},
      {"one site and linkid at another NOC",
       edit(links, "    siteuuid: s-2\n",
            "    exportTargets: [{type: http, url: 'http://127.0.0.1:8081', method: post, name: kivo}]\n"),
       ""},
      // The NOC is the same however its host and port are written.
      {"one site and linkid at the NOC written otherwise",
       edit(links, "    siteuuid: s-2\n",
            "    exportTargets: [{type: http, url: 'http://127.0.0.1:8080', method: put, name: kivo}]\n"),
       "c.yaml:9: links entry goes where the one at line 2 goes (siteuuid \"s-1\", linkid "
       "\"trunk-a\", url \"http://127.0.0.1:8080\")" + overwrite},
      {"nodes shared by two jobs with other targets", calls, query},
      {"two nodes with one siteuuid", edit(calls, "{siteuuid: b,", "{siteuuid: a,"),
       query + "c.yaml:7: callStats node goes where the one at line 6 goes (siteuuid \"a\", url "
               "\"https://noc/in?k=***\")" + overwrite +
           "c.yaml:8: callStats node goes where the one at line 6 goes (siteuuid \"a\", url "
           "\"https://other\")" + overwrite},
      {"nodes shared by two jobs with one target",
       edit(calls, "[{type: http, url: 'https://other', method: post, name: kivo}]", "*t"),
       query + "c.yaml:8: callStats node goes where the one at line 6 goes (siteuuid \"a\", url "
               "\"https://noc/in?k=***\")" + overwrite +
           "c.yaml:8: callStats node goes where the one at line 7 goes (siteuuid \"b\", url "
           "\"https://noc/in?k=***\")" + overwrite},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Report report = CheckText(c.yaml);
    EXPECT_EQ(report.ProblemLines("c.yaml"), c.want);
    EXPECT_EQ(report.Faulty(), !c.want.empty());
  }
}

TEST_F(CheckTest, FilesThatDoNotLoadAsAFile) {
  const Report missing = Check("missing.yaml", kNow, 3);
  EXPECT_EQ(missing.ProblemLines("missing.yaml"),
            "missing.yaml:1: failed to load read configuration file: open missing.yaml: no such "
            "file or directory; a start exits with status 1, "
            "a reload keeps the running configuration\n");
  EXPECT_FALSE(missing.config);

  const std::string dir = testsupport::MakeTempDir();
  const Report directory = Check(dir, kNow, 3);
  EXPECT_EQ(directory.ProblemLines("d"),
            "d:1: is a directory: the service reads it as an empty configuration and runs no job\n");
  EXPECT_TRUE(directory.Faulty());
}

TEST_F(CheckTest, NoPasswordInAnyOutput) {
  const std::string yaml =
      "links:\n"
      "  - cron: nonsense\n"
      "    prometheus: 'http://prom:hunter2@[::1'\n"
      "    exportTargets:\n"
      "      - type: HTTP\n"
      "        url: 'ftp://noc:hunter2@example/'\n"
      "        auth: {type: token, username: noc, password: hunter2}\n"
      "callStats:\n"
      "  - cron: '@every 1m'\n"
      "    prometheus: 'ftp://prom:hunter2@h'\n"
      "    exportTargets: [{type: http, url: 'http://noc:hunter2@h/', name: kivo}]\n";
  const Report report = CheckText(yaml, 3, true);
  const std::string all = report.ProblemLines("c.yaml") + report.jobs + CheckText(yaml).jobs;
  EXPECT_EQ(all.find("hunter2"), std::string::npos) << all;
  // An address that does not parse shows only its scheme and host.
  EXPECT_NE(all.find("Prometheus:http://[::1 "), std::string::npos) << all;
  EXPECT_NE(all.find("ftp://noc:********@example/"), std::string::npos) << all;

  // What a password file holds is a secret as well, wherever it shows.
  testsupport::WriteFile("pw", "file-secret-9\n");
  const Report from_file = CheckText(
      Replace("query: up", "query: file-secret-9") +
      "        auth: {type: basic, username: u, passwordFile: pw}\n", 3, true);
  const std::string shown = from_file.ProblemLines("c.yaml") + from_file.jobs;
  EXPECT_EQ(shown.find("file-secret-9"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Query:*** "), std::string::npos) << shown;
}

TEST_F(CheckTest, JobsListedWithTheirNextRunsInLocalTime) {
  Zone("Europe/Berlin");  // UTC+2 in May
  const std::string yaml =
      "links:\n"
      "  - cron: '0 */5 * * * *'\n"
      "    prometheus: http://prom:pw@127.0.0.1:9090\n"
      "    query: up\n"
      "    exportTargets: [{type: http, url: 'http://h', name: kivo, auth: {type: basic, username: u, password: pw}}]\n"
      "callStats:\n"
      "  - cron: '@every 90s'\n"
      "    prometheus: http://127.0.0.1:9090\n"
      "    source: calls\n"
      "    exportTargets: []\n"
      "  - cron: '0 0 0 30 2 *'\n"
      "    prometheus: http://127.0.0.1:9090\n";
  EXPECT_EQ(CheckText(yaml, 2).jobs,
            "KIND       LINE  NAME   SCHEDULE       NEXT RUNS\n"
            "links      2     -      0 */5 * * * *  2024-05-01T12:05:00+02:00 2024-05-01T12:10:00+02:00\n"
            "callStats  7     calls  @every 90s     2024-05-01T12:01:30+02:00 2024-05-01T12:03:00+02:00\n"
            "callStats  11    -      0 0 0 30 2 *   never\n");
  // The whole records, under -records; an auth without a password shows the
  // mask there as the run-failure line does.
  EXPECT_EQ(CheckText(yaml, 2, true).jobs,
            "Worker Links {Cron:0 */5 * * * * Prometheus:http://prom:********@127.0.0.1:9090 "
            "Query:up Siteuuid: Linkid: Linktype: Source: Dest: ExportTargets:[{Type:http "
            "Url:http://h Method: Name:kivo Auth:{Type:basic Username:u Password:********}}]}\n"
            "  defined at c.yaml:2\n"
            "  next run at 2024-05-01T12:05:00+02:00\n"
            "  next run at 2024-05-01T12:10:00+02:00\n"
            "Worker CallStats {Cron:@every 90s Prometheus:http://127.0.0.1:9090 Source:calls "
            "ExportTargets:[] Nodes:[]}\n"
            "  defined at c.yaml:7\n"
            "  next run at 2024-05-01T12:01:30+02:00\n"
            "  next run at 2024-05-01T12:03:00+02:00\n"
            "Worker CallStats {Cron:0 0 0 30 2 * Prometheus:http://127.0.0.1:9090 Source: "
            "ExportTargets:[] Nodes:[]}\n"
            "  defined at c.yaml:11\n"
            "  never runs\n");

  const Report none = CheckText(yaml, 0);
  EXPECT_EQ(none.jobs.find("next run"), std::string::npos);
  for (const bool records : {false, true}) {
    SCOPED_TRACE(records ? "records" : "lines");
    const Report most = CheckText(yaml, kMaxNextRuns + 50, records);
    std::size_t listed = 0;
    for (std::size_t at = most.jobs.find("+02:00"); at != std::string::npos;
         at = most.jobs.find("+02:00", at + 1)) {
      ++listed;
    }
    EXPECT_EQ(listed, 2u * kMaxNextRuns);
  }
}

TEST_F(CheckTest, LocalTimeCarriesTheOffset) {
  struct Case {
    const char* zone;
    std::time_t t;
    std::string_view want;
  };
  constexpr Case kCases[] = {
      {"UTC", 1714557600, "2024-05-01T10:00:00+00:00"},
      {"Europe/Berlin", 1704103200, "2024-01-01T11:00:00+01:00"},
      {"America/St_Johns", 1714557600, "2024-05-01T07:30:00-02:30"},
      {"Asia/Kolkata", 1714557600, "2024-05-01T15:30:00+05:30"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zone);
    Zone(c.zone);
    EXPECT_EQ(LocalTime(c.t), c.want);
  }
}

// The shipped examples load with the service's own loader and pass the check.
TEST_F(CheckTest, ExamplesPass) {
  for (const char* name : {"minimal.yaml", "full.yaml"}) {
    SCOPED_TRACE(name);
    const std::string path = std::string(P2K_SOURCE_DIR) + "/examples/" + name;
    auto loaded = appconfig::Load(path);
    ASSERT_TRUE(IsOk(loaded));
    EXPECT_FALSE(loaded->Links.empty());
    const Report report = Check(path, kNow, 3);
    EXPECT_EQ(report.ProblemLines(name), "");
    EXPECT_FALSE(report.Faulty());
  }
  auto full = appconfig::Load(std::string(P2K_SOURCE_DIR) + "/examples/full.yaml");
  ASSERT_TRUE(full);
  ASSERT_EQ(full->Links.size(), 3u);
  EXPECT_EQ(full->Links[1].Linkid, "trunk-b");
  EXPECT_EQ(full->Links[1].Cron, "0 */5 * * * *");  // merged from the first
  EXPECT_EQ(full->Links[2].ExportTargets.size(), 2u);
  ASSERT_EQ(full->CallStats.size(), 1u);
  EXPECT_EQ(full->CallStats[0].Nodes.size(), 2u);
}

}  // namespace
}  // namespace check

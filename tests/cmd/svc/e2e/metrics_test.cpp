// The service's own metrics endpoint, through the whole binary: a real
// Prometheus scrapes it while link and call-statistics jobs run against a
// receiver that rejects some deliveries; an address that cannot be bound
// ends the start; without the variable nothing listens.

#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>

#include <chrono>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <thread>

#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::LoopbackPeer;
using testsupport::Received;

// The instant vector `query` gives now, keyed by the value of `label`.
std::map<std::string, double> QueryBy(int port, const std::string& query, const std::string& label) {
  const std::string answer =
      testsupport::HttpGet(port, "/api/v1/query?query=" + testsupport::UrlEncode(query));
  // The answer still carries its HTTP head, so the JSON begins four characters past the match. An
  // answer without that blank line, text that is not JSON and a document without data.result all
  // give an empty map, so a caller that polls simply asks again.
  const size_t body = answer.find("\r\n\r\n");
  std::map<std::string, double> out;
  if (body == std::string::npos) return out;
  simdjson::dom::parser parser;
  simdjson::dom::element doc;
  // simdjson's get returns an error code, so a true condition is the failure. The parser owns the
  // memory behind `doc` and has to outlive each use of it.
  if (parser.parse(answer.substr(body + 4)).get(doc)) return out;
  simdjson::dom::array result;
  if (doc["data"]["result"].get(result)) return out;
  for (simdjson::dom::element series : result) {
    std::string_view key;
    // A series that lacks the label is filed under the empty key instead of being dropped.
    if (series["metric"][label].get(key)) key = "";
    // Prometheus gives a sample as a pair of time and text, such as [1700000000.5,"3"], so element
    // 1 is read as a string and converted to 3. Two series with the same label value share a key
    // and the later one wins, so a query should give one series per value.
    out[std::string(key)] = std::stod(std::string(series["value"].at(1).get_string().value()));
  }
  return out;
}

// The socket inodes of `pid` that listen for TCP connections.
size_t ListeningSockets(pid_t pid) {
  std::set<std::string> inodes;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      char target[256] = {};
      // readlink writes no terminating zero, so the length it returns sets the size of `link`. The
      // entries "." and ".." are not links: the call gives -1, and the empty text fails the prefix
      // test.
      const ssize_t n = ::readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
      const std::string link(target, n > 0 ? static_cast<size_t>(n) : 0);
      // The link of a socket reads like "socket:[12345]", 14 characters: skipping 8 and taking 14
      // - 9 = 5 leaves "12345", the form in which the tables below print the inode.
      if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
    }
    ::closedir(d);
  }
  size_t listening = 0;
  // These tables list the sockets of the whole network namespace, not of one process, so rows are
  // matched by inode. An IPv6 listener appears in the second table alone, so both are read.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      // Splitting on blanks works because the kernel joins the two queue sizes, and likewise the
      // timer pair, with a colon; the inode is therefore the tenth word.
      fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      // State 0A is LISTEN in the kernel's hexadecimal numbering. The condition adds 1 or 0, so
      // connected sockets of the process do not count.
      listening += state == "0A" && inodes.contains(inode);
    }
  }
  return listening;
}

// Sets up one job per outcome: good-link and calls-site deliver to `good`, bad-link delivers to
// `bad`, and rejected-link is an entry the test expects to be refused. The cron text with six
// fields fires every second, so three runs of a job need only a few seconds.
std::string WriteConfig(const std::string& prom, const std::string& good, const std::string& bad) {
  const std::string path = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(path,
      "links:\n"
      "  - {cron: '* * * * * *', prometheus: '" + prom + "', query: 'vector(6)', siteuuid: s0,\n"
      "     linkid: good-link, exportTargets: [{type: http, name: kivo, url: '" + good + "'}]}\n"
      "  - {cron: '* * * * * *', prometheus: '" + prom + "', query: 'vector(6)', siteuuid: s1,\n"
      "     linkid: bad-link, exportTargets: [{type: http, name: kivo, url: '" + bad + "'}]}\n"
      "  - {cron: '@every 1h ', linkid: rejected-link}\n"
      "callStats:\n"
      "  - cron: '* * * * * *'\n"
      "    prometheus: '" + prom + "'\n"
      "    source: calls-site\n"
      "    exportTargets: [{type: http, name: kivo, url: '" + good + "'}]\n"
      "    nodes: [{siteuuid: c0, numberofactivecalls: 'vector(1)', numberofcalls: 'vector(2)', condition: 'vector(0)'}]\n");
  return path;
}

TEST(Metrics, PrometheusScrapesTheServiceAndSeesItsRuns) {
  // Two Prometheus servers take part: this shared one answers the queries of the jobs, while
  // `scraper` below collects the service's own metrics and answers the queries of the test.
  auto& queries = testsupport::SharedPrometheus();
  LoopbackPeer good([](const Received&, int) { return Answer(200, "OK"); });
  LoopbackPeer bad([](const Received&, int) { return Answer(503, "Service Unavailable", "later"); });
  // The port is chosen up front because both the service's environment and the scrape
  // configuration have to name it.
  const int port = testsupport::FreePort();
  const std::string address = "127.0.0.1:" + std::to_string(port);
  testsupport::Child service({P2K_BINARY, "-config", WriteConfig(queries.url(), good.Url(), bad.Url())},
                             {"PROM2KIVO_METRICS_ADDRESS=" + address});
  testsupport::PrometheusServer scraper(
      "global:\n  scrape_interval: 1s\n"
      "scrape_configs:\n  - job_name: prom2kivo\n    static_configs:\n"
      "      - targets: ['" + address + "']\n");

  std::map<std::string, double> success, failure, last, entries;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end) {
    success = QueryBy(scraper.port(), "prom2kivo_runs_total{result=\"success\"}", "name");
    failure = QueryBy(scraper.port(), "prom2kivo_runs_total{result=\"failure\"}", "name");
    // Reading a name that has not been scraped yet inserts 0, so the loop goes on until all three
    // counters reach 3. If the 30 seconds run out first, the expectations below report which
    // counter fell short.
    if (success["good-link"] >= 3 && success["calls-site"] >= 3 && failure["bad-link"] >= 3) break;
    std::this_thread::sleep_for(250ms);
  }
  // These queries come before the signal: once a scrape of the stopped service fails, Prometheus
  // marks its series stale and an instant query leaves them out.
  last = QueryBy(scraper.port(), "prom2kivo_last_success_timestamp_seconds", "name");
  entries = QueryBy(scraper.port(), "prom2kivo_entries{kind=\"links\"}", "state");
  // Which target fails, and how long deliveries take, by origin.
  const auto rejected =
      QueryBy(scraper.port(), "sum by (origin) (prom2kivo_deliveries_total{code=\"503\"})", "origin");
  const auto timed =
      QueryBy(scraper.port(), "sum by (origin) (prom2kivo_delivery_duration_seconds_count)", "origin");
  service.Signal(SIGTERM);
  const auto result = service.Wait(10s);
  EXPECT_EQ(result.exit_code, 0);

  EXPECT_GE(success["good-link"], 3);
  EXPECT_GE(success["calls-site"], 3);
  EXPECT_GE(failure["bad-link"], 3);
  EXPECT_EQ(success["bad-link"], 0);
  EXPECT_EQ(failure["good-link"], 0);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The value is in seconds since the epoch. The lower bound leaves room for the wait of up to 30
  // seconds, the upper one a second of tolerance.
  EXPECT_GT(last["good-link"], now - 60);
  EXPECT_LE(last["good-link"], now + 1);
  EXPECT_EQ(last["bad-link"], 0);
  // The kind label limits this to links: good-link and bad-link make 2, rejected-link makes 1, and
  // the calls-site job is not in the sum.
  EXPECT_EQ(entries["scheduled"], 2);
  EXPECT_EQ(entries["rejected"], 1);
  // Tested with contains, since reading through [] would yield 0 and hide whether the series
  // exists.
  EXPECT_FALSE(last.contains("rejected-link"));
  // The origin label is compared with the bare URL of the receiver, without the path of a
  // delivery.
  EXPECT_GE(rejected.contains(bad.Url()) ? rejected.at(bad.Url()) : 0, 3);
  EXPECT_FALSE(rejected.contains(good.Url()));
  EXPECT_GE(timed.contains(good.Url()) ? timed.at(good.Url()) : 0, 3);
}

TEST(Metrics, AnAddressThatCannotBeBoundEndsTheStart) {
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  // The port was left at 0, so the kernel picked one; getsockname writes it into `a` in network
  // byte order, which ntohs turns back.
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string config = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(config, "links: []\n");
  // `taken` stays open until Run returns, so the port is occupied throughout the start.
  const auto result = testsupport::Run({P2K_BINARY, "-config", config}, 10s,
                                       {"PROM2KIVO_METRICS_ADDRESS=" + address});
  ::close(taken);
  EXPECT_EQ(result.exit_code, 1);
  // One newline means that the fatal line is all the service wrote to its error output.
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_NE(result.err.find("{\"level\":\"fatal\",\"msg\":\"cannot listen on \\\"" + address + "\\\""),
            std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("Application started"), std::string::npos);
}

// ":0" listens on every interface on a port the system picks, and the log
// says which, so that the endpoint can be found.
TEST(Metrics, TheBoundAddressIsLogged) {
  const std::string config = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(config, "links: []\n");
  testsupport::Child service({P2K_BINARY, "-config", config}, {"PROM2KIVO_METRICS_ADDRESS=:0"});
  // The log is searched just once after this wait, so the test relies on the address line being
  // written before the start message.
  ASSERT_TRUE(service.WaitForErr("Application started", 10s));
  const std::string err = service.Err();
  const std::string needle = "\"msg\":\"Metrics listening on ";
  const size_t at = err.find(needle);
  ASSERT_NE(at, std::string::npos) << err;
  const std::string bound = err.substr(at + needle.size(), err.find('"', at + needle.size()) - at - needle.size());
  EXPECT_TRUE(bound.starts_with("[::]:") || bound.starts_with("0.0.0.0:")) << bound;
  // The last colon is the one before the port: "[::]:4123" gives 4123, while the first colon lies
  // inside the brackets.
  const int port = std::stoi(bound.substr(bound.rfind(':') + 1));
  EXPECT_NE(port, 0);
  EXPECT_EQ(testsupport::HttpGetStatus(port, "/-/healthy"), 200);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10s).exit_code, 0);
}

TEST(Metrics, WithoutTheVariableNothingListens) {
  const std::string config = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(config, "links: []\n");
  struct Case {
    std::vector<std::string> env;
    size_t want;
  };
  // The second case is the control: it shows that ListeningSockets does find a listener, without
  // which a count of 0 would prove nothing.
  const Case cases[] = {
      {{"PROM2KIVO_METRICS_ADDRESS="}, 0},
      {{"PROM2KIVO_METRICS_ADDRESS=127.0.0.1:" + std::to_string(testsupport::FreePort())}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env[0]);
    testsupport::Child service({P2K_BINARY, "-config", config}, c.env);
    // Counting earlier could find 0 merely because the service had not come to open its socket
    // yet.
    ASSERT_TRUE(service.WaitForErr("Application started", 10s));
    EXPECT_EQ(ListeningSockets(service.pid()), c.want);
    service.Signal(SIGTERM);
    EXPECT_EQ(service.Wait(10s).exit_code, 0);
  }
}

}  // namespace

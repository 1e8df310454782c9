// Deliveries over TLS and HTTP/2 against servers that end streams early:
// nginx, which answers before it reads a body it does not want and then
// resets the stream with NO_ERROR, and a scripted peer (h2_peer.py) that
// does that, refuses streams or sends GOAWAY on demand. Many deliveries run
// at once on the delivery pool, as a second of the schedule starts them,
// because the faults show only when several streams share a connection.
//
// The trusted certificates are read once per process, so the program trusts
// one self-signed certificate, made before any test and named in
// SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "internal/platform/engine/engine.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/libcurl_faults.h"
#include "tests/support/curl_environment.h"
#include "tests/support/process.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Certificate {
  std::string dir, cert, key;
};

const Certificate& TestCertificate() {
  static const Certificate c = [] {
    Certificate made;
    made.dir = testsupport::MakeTempDir();
    made.cert = made.dir + "/server.pem";
    made.key = made.dir + "/server.key";
    const auto r = testsupport::Run(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", made.key, "-out", made.cert, "-days",
         "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
        30s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return made;
  }();
  return c;
}

class TrustTestCertificate : public testing::Environment {
 public:
  void SetUp() override { ::setenv("SSL_CERT_FILE", TestCertificate().cert.c_str(), 1); }
};
const auto* const kTrust = testing::AddGlobalTestEnvironment(new TrustTestCertificate);

struct Outcome {
  std::string path;
  Result<Response> result;
  Clock::duration took{};
};

asio::awaitable<Outcome> Timed(std::string path, Request req) {
  const auto start = Clock::now();
  Result<Response> result = co_await Fetch(DeliveryPool(), std::move(req));
  Outcome o;
  o.path = std::move(path);
  o.result = std::move(result);
  o.took = Clock::now() - start;
  co_return o;
}

// POSTs `body` to base + each path, all at once, spread over (at most)
// `loops` of the engine's loops, and waits for every one.
std::vector<Outcome> PostAll(const std::string& base, const std::vector<std::string>& paths,
                             const std::string& body, std::size_t most_loops = 2) {
  engine::Engine& engine = engine::Default();
  engine.Start();
  // The cases are sized for the streams that share a connection, and each
  // loop has a connection of its own: spread over every loop of a
  // many-core host, 300 deliveries leave 20 on each, and a GOAWAY after 40
  // streams never comes. So two loops carry them, on any host.
  const std::size_t loops = std::min<std::size_t>(engine.size(), most_loops);
  std::vector<std::future<Outcome>> pending;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    Request req;
    req.method = "POST";
    req.url = base + paths[i];
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = body;
    req.timeout = 20s;  // a stalled stream shows as a slow answer long before
    pending.push_back(engine::Spawn(engine.Executor(i % loops), Timed(paths[i], std::move(req))));
  }
  std::vector<Outcome> done;
  for (auto& p : pending) done.push_back(p.get());
  return done;
}

long WantedStatus(const std::string& path) {
  const auto at = path.find("/status/");
  return at == std::string::npos ? 200 : std::stol(path.substr(at + 8, 3));
}

// Every delivery got the answer its path asks for, quickly.
void ExpectAnswered(const std::vector<Outcome>& outcomes) {
  int failed = 0;
  for (const auto& o : outcomes) {
    if (!o.result) {
      if (++failed <= 5) ADD_FAILURE() << o.path << ": " << o.result.error().text;
      continue;
    }
    EXPECT_EQ(o.result->status, WantedStatus(o.path)) << o.path;
    EXPECT_LT(o.took, 5s) << o.path << " waited for an event that never came";
  }
  EXPECT_EQ(failed, 0) << "of " << outcomes.size();
}

std::vector<std::string> Paths(const std::string& prefix, int n, int every_404 = 0) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    const bool rejected = every_404 != 0 && i % every_404 == 0;
    paths.push_back(prefix + (rejected ? "/status/404/" : "/") + std::to_string(i));
  }
  return paths;
}

// ---- nginx ---------------------------------------------------------------

// nginx on 127.0.0.1 over TLS with HTTP/2, answering every POST under /kivo/
// at once without reading its body, as a statistics interface may. It logs
// each request's connection and whether its TLS session was resumed. One
// process (no master), so that killing it ends it.
class Nginx {
 public:
  // `protocols`: nginx's ssl_protocols, when not its default (TLS 1.2 alone
  // in Debian's nginx 1.22); `settings`: more lines for its server block.
  explicit Nginx(const std::string& protocols = "", const std::string& settings = "")
      : dir_(testsupport::MakeTempDir()), port_(testsupport::FreePort()) {
    std::filesystem::create_directories(dir_ + "/tmp");
    const Certificate& c = TestCertificate();
    testsupport::WriteFile(dir_ + "/nginx.conf",
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "pid " + dir_ + "/nginx.pid;\nerror_log " + dir_ + "/error.log warn;\n"
        "events { worker_connections 1024; }\n"
        "http {\n  log_format tls '$connection $ssl_session_reused $ssl_protocol $uri';\n"
        "  access_log " + dir_ + "/access.log tls;\n"
        "  client_body_temp_path " + dir_ + "/tmp;\n  proxy_temp_path " + dir_ + "/tmp;\n"
        "  fastcgi_temp_path " + dir_ + "/tmp;\n  uwsgi_temp_path " + dir_ + "/tmp;\n"
        "  scgi_temp_path " + dir_ + "/tmp;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + " ssl http2;\n"
        "    ssl_certificate " + c.cert + ";\n    ssl_certificate_key " + c.key + ";\n" +
        (protocols.empty() ? std::string() : "    ssl_protocols " + protocols + ";\n") +
        settings +
        "    location ~ /status/404/ { return 404; }\n"
        "    location /kivo/ { return 200; }\n  }\n}\n");
    child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        "/usr/sbin/nginx", "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"});
  }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // Bounded wait until it answers.
  bool Ready() const {
    for (int i = 0; i < 100; ++i) {
      Request req;
      req.url = Base() + "/kivo/ready";
      req.timeout = 2s;
      if (auto r = Do(DeliveryPool(), req); r && r->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  struct Logged {
    std::string connection;
    bool resumed = false;
    std::string protocol;
  };
  // The requests for `uri` so far, in the order nginx logged them.
  std::vector<Logged> Log(const std::string& uri) const {
    std::vector<Logged> out;
    std::istringstream in(testsupport::ReadFile(dir_ + "/access.log"));
    std::string connection, reused, protocol, logged_uri;
    while (in >> connection >> reused >> protocol >> logged_uri) {
      if (logged_uri == uri) out.push_back({connection, reused == "r", protocol});
    }
    return out;
  }
  // The requests each connection carried so far, by connection.
  std::map<std::string, std::size_t> PerConnection() const {
    std::map<std::string, std::size_t> out;
    std::istringstream in(testsupport::ReadFile(dir_ + "/access.log"));
    std::string connection, reused, protocol, logged_uri;
    while (in >> connection >> reused >> protocol >> logged_uri) ++out[connection];
    return out;
  }

 private:
  std::string dir_;
  int port_;
  std::unique_ptr<testsupport::Child> child_;
};

bool Have(const char* path) { return std::filesystem::exists(path); }

TEST(H2Delivery, NginxAnswerBeforeTheBodyCounts) {
  if (!Have("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  // One connection a loop carries all 6,000 streams: nginx's own limit of
  // 1,000 requests a connection would end it with a GOAWAY now and then,
  // which is a case of its own (StreamsTheServerEndsEarly), not this one.
  Nginx nginx("", "    keepalive_requests 100000;\n");
  ASSERT_TRUE(nginx.Ready());
  // libcurl lost a few in a thousand of these answers; a few thousand at
  // once, in rounds as runs come, meet the fault every time. libcurl 7.88
  // leaves many of these transfers to the quiet-socket nudge, so how soon
  // the nudge comes decides how long the rounds take (Multi::kQuietNudge).
  const std::string body(300, 'x');
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ExpectAnswered(PostAll(nginx.Base(), Paths("/kivo/r" + std::to_string(round), 1500, 7), body));
  }
}

// A connection made after another to the same origin resumes the TLS
// session of the one before: an abbreviated handshake, as a run on a sparse
// schedule makes once its idle connection is gone. Over TLS 1.2 and 1.3,
// from nginx keeping no session cache (only tickets resume), in pools with
// the delivery pool's and the query pool's protocols whose idle connections
// go after a second. The third connection resumes too: over HTTP/2 libcurl
// ends a connection's TLS without a shutdown, which spoiled the session the
// connection held.
TEST(TlsSession, NextConnectionResumesTheSession) {
  if (!Have("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  Nginx tls12;
  Nginx tls13("TLSv1.3");
  ASSERT_TRUE(tls12.Ready());
  ASSERT_TRUE(tls13.Ready());
  struct Case {
    const char* name;
    const Nginx* server;
    const char* protocol;
    PoolSettings settings;
  };
  const PoolSettings h2{.http_version = CURL_HTTP_VERSION_2TLS, .multiplex = true, .max_idle_age = 1s};
  const PoolSettings h1{.http_version = CURL_HTTP_VERSION_1_1, .max_idle_age = 1s};
  const Case cases[] = {
      {"h2-tls1.2", &tls12, "TLSv1.2", h2},
      {"h2-tls1.3", &tls13, "TLSv1.3", h2},
      {"http1.1-tls1.2", &tls12, "TLSv1.2", h1},
      {"http1.1-tls1.3", &tls13, "TLSv1.3", h1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(c.settings);
    const std::string uri = std::string("/kivo/session/") + c.name;
    for (int i = 0; i < 3; ++i) {
      if (i > 0) std::this_thread::sleep_for(2100ms);  // the idle connection is too old
      Request req;
      req.method = "POST";
      req.url = c.server->Base() + uri;
      req.body = "{}";
      req.timeout = 10s;
      auto r = Do(pool, req);
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
    }
    const auto log = c.server->Log(uri);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_FALSE(log[0].resumed);
    for (std::size_t i = 0; i < log.size(); ++i) {
      SCOPED_TRACE("request " + std::to_string(i));
      EXPECT_EQ(log[i].protocol, c.protocol);
      if (i == 0) continue;
      EXPECT_TRUE(log[i].resumed);
      EXPECT_NE(log[i].connection, log[i - 1].connection) << "not a new connection";
    }
  }
}

// Round `round` of deliveries of `body` at once on `pool`, on the engine's
// first loop, to base + each of `paths`. Each must be answered 200.
void PostRound(Pool& pool, const std::string& base, const std::vector<std::string>& paths,
               const std::string& body, int round) {
  engine::Engine& engine = engine::Default();
  engine.Start();
  std::vector<std::future<Result<Response>>> pending;
  for (const std::string& path : paths) {
    Request req;
    req.method = "POST";
    req.url = base + path;
    req.body = body;
    req.timeout = 10s;
    pending.push_back(engine::Spawn(engine.Executor(0), Fetch(pool, std::move(req))));
  }
  int failed = 0;
  for (auto& p : pending) {
    auto r = p.get();
    if (!r) {
      if (++failed <= 3) ADD_FAILURE() << "round " << round << ": " << r.error().text;
      continue;
    }
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(failed, 0) << "round " << round;
}

// The `n` paths prefix + "/<round>/<i>" of round `round`, also added to
// `all`.
std::vector<std::string> RoundPaths(const std::string& prefix, int round, int n,
                                    std::vector<std::string>& all) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) paths.push_back(prefix + "/" + std::to_string(round) + "/" + std::to_string(i));
  all.insert(all.end(), paths.begin(), paths.end());
  return paths;
}

// A server may close an idle connection before the pool would: nginx does
// after its keepalive_timeout. A request after that goes on a new
// connection rather than fail on a closed one, on either protocol. Rounds
// of requests at once, as runs come, on resumed TLS 1.3 sessions: libcurl
// took a closed HTTP/1.1 connection with bytes still unread for alive.
TEST(IdleConnection, ClosedByTheServerIsNotReused) {
  if (!Have("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  Nginx nginx("TLSv1.2 TLSv1.3", "    keepalive_timeout 1s;\n");
  ASSERT_TRUE(nginx.Ready());
  struct Case {
    const char* name;
    PoolSettings settings;
  };
  const Case cases[] = {
      {"http1.1", {.http_version = CURL_HTTP_VERSION_1_1, .max_idle_age = 60s}},
      {"h2", {.http_version = CURL_HTTP_VERSION_2TLS, .multiplex = true, .max_idle_age = 60s}},
      {"http1.1 by ALPN in a multiplexing pool",
       {.http_version = CURL_HTTP_VERSION_1_1, .multiplex = true, .max_idle_age = 60s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(c.settings);
    const std::string uri = "/kivo/idle/" + std::to_string(&c - cases);
    for (int round = 0; round < 4; ++round) {
      if (round > 0) std::this_thread::sleep_for(1500ms);  // nginx closes them meanwhile
      PostRound(pool, nginx.Base(), std::vector<std::string>(20, uri), "{}", round);
    }
    EXPECT_EQ(nginx.Log(uri).size(), 80u);
  }
}

// A server that ends its connections after a few requests: nginx's
// keepalive_requests, a Connection: close over HTTP/1.1 and a GOAWAY over
// HTTP/2. Each delivery arrives exactly once, on either protocol, in
// rounds of deliveries at once on one loop, so that the same handles and
// connections carry them all.
TEST(ConnectionsEndedByTheServer, EachDeliveryArrivesOnce) {
  if (!Have("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  Nginx nginx("", "    keepalive_requests 3;\n");
  ASSERT_TRUE(nginx.Ready());
  struct Case {
    const char* name;
    PoolSettings settings;
  };
  const Case cases[] = {
      {"http1.1", {.http_version = CURL_HTTP_VERSION_1_1}},
      {"h2", {.http_version = CURL_HTTP_VERSION_2TLS, .multiplex = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pool pool(c.settings);
    std::vector<std::string> uris;
    for (int round = 0; round < 10; ++round) {
      PostRound(pool, nginx.Base(), RoundPaths("/kivo/ended/" + std::string(c.name), round, 20, uris),
                std::string(300, 'x'), round);
    }
    for (const auto& uri : uris) EXPECT_EQ(nginx.Log(uri).size(), 1u) << uri;
  }
}

// Where libcurl mishandles a server that ends a busy HTTP/2 connection
// (7.88 sent about 2 in 1,000 of such a connection's deliveries twice, and
// failed 1 in 10,000), a connection is retired before the server's limit,
// once the first connection the server ended has taught it: the server
// never has to end one again. Where libcurl copes, the server ends them as it
// likes. Either way each delivery arrives once.
TEST(ConnectionsEndedByTheServer, RetiredBeforeTheServersLimitWhereLibcurlNeedsIt) {
  if (!Have("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  constexpr std::size_t kLimit = 20;
  Nginx nginx("", "    keepalive_requests " + std::to_string(kLimit) + ";\n");
  ASSERT_TRUE(nginx.Ready());
  const bool retires = RunningLibcurlFaults().mishandles_ended_busy_connection;
  Pool pool({.http_version = CURL_HTTP_VERSION_2TLS, .multiplex = true});
  std::vector<std::string> uris;
  std::map<std::string, std::size_t> learned;  // the connections of the rounds that teach
  constexpr int kRounds = 16, kTeaching = 4;
  for (int round = 0; round < kRounds; ++round) {
    PostRound(pool, nginx.Base(), RoundPaths("/kivo/budget", round, 30, uris), std::string(300, 'x'), round);
    // nginx logs a request before it answers it.
    if (round == kTeaching - 1) learned = nginx.PerConnection();
  }
  for (const auto& uri : uris) EXPECT_EQ(nginx.Log(uri).size(), 1u) << uri;
  std::size_t ended_by_server = 0, later = 0;
  for (const auto& [connection, requests] : nginx.PerConnection()) {
    if (learned.contains(connection)) continue;
    ++later;
    if (requests >= kLimit) ++ended_by_server;
  }
  EXPECT_GT(later, 0u);
  if (retires) {
    EXPECT_EQ(ended_by_server, 0u) << "of " << later << " connections after the first rounds";
  } else {
    EXPECT_GT(ended_by_server, 0u) << "libcurl copes: the server ends them";
  }
}

// CPU time of this process so far.
std::chrono::microseconds ProcessCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto us = [](const timeval& t) {
    return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec);
  };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

// Idle connections cost no CPU. libcurl 8.14 leaves a frame of nginx's
// unread on an HTTP/2 connection once its transfer is over; the idle watch
// found the socket readable, saw the server had not closed it and waited
// again, which ended at once: a loop spinning for each open connection.
// The connections stay for the next deliveries all the same.
TEST(IdleConnection, CostsNoCpu) {
  if (!Have("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  Nginx tls12;
  Nginx tls13("TLSv1.3");
  ASSERT_TRUE(tls12.Ready());
  ASSERT_TRUE(tls13.Ready());
  struct Case {
    const char* name;
    const Nginx* server;
  };
  const Case cases[] = {{"TLS 1.2", &tls12}, {"TLS 1.3", &tls13}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = std::string("/kivo/idle-cpu/") + (&c == cases ? "12" : "13");
    for (int round = 0; round < 2; ++round) {
      ExpectAnswered(PostAll(c.server->Base(), Paths(prefix + "/r" + std::to_string(round), 50),
                             std::string(300, 'x')));
      std::this_thread::sleep_for(200ms);  // the last frames come in
      const auto before = ProcessCpu();
      std::this_thread::sleep_for(1s);
      EXPECT_LT(ProcessCpu() - before, 50ms) << "round " << round << ": idle, yet busy";
    }
    // The second round reused the first round's connections.
    std::set<std::string> first, second;
    for (const auto& l : c.server->Log(prefix + "/r0/1")) first.insert(l.connection);
    for (const auto& l : c.server->Log(prefix + "/r1/1")) second.insert(l.connection);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(*first.begin(), *second.begin()) << "the idle connection was not kept";
  }
}

// ---- the scripted peer ---------------------------------------------------

struct PeerLog {
  // Lines of each kind, by path.
  std::map<std::string, std::map<std::string, int>> by_kind;
  int Seen(const std::string& kind, const std::string& path) const {
    auto it = by_kind.find(kind);
    if (it == by_kind.end()) return 0;
    auto at = it->second.find(path);
    return at == it->second.end() ? 0 : at->second;
  }
  int Count(const std::string& kind) const {
    auto it = by_kind.find(kind);
    int n = 0;
    if (it != by_kind.end()) {
      for (const auto& [path, count] : it->second) n += count;
    }
    return n;
  }
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<std::string> args) {
    const Certificate& c = TestCertificate();
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     std::string(P2K_SOURCE_DIR) +
                                         "/tests/internal/platform/http/h2/h2_peer.py",
                                     "--cert", c.cert, "--key", c.key};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = std::make_unique<testsupport::Child>(argv);
    for (int i = 0; i < 200 && port_ == 0; ++i) {
      std::istringstream lines(child_->Out());
      std::string word;
      if (lines >> word && word == "PORT") lines >> port_;
      if (port_ == 0) std::this_thread::sleep_for(25ms);
    }
  }
  int port() const { return port_; }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::string Err() const { return child_->Err(); }
  PeerLog Log() const {
    PeerLog log;
    std::istringstream lines(child_->Out());
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      std::string kind, conn, path;
      if (words >> kind >> conn >> path) ++log.by_kind[kind][path];
    }
    return log;
  }

 private:
  std::unique_ptr<testsupport::Child> child_;
  int port_ = 0;
};

bool HaveH2Peer() {
  return testsupport::Run({"/usr/bin/python3", "-c", "import h2"}, 30s).exit_code == 0;
}

// Each case: the peer's mode, the deliveries sent at once, and what the
// peer must have seen. Refused streams and streams above a GOAWAY were
// never processed, so they are sent once more on a new connection; every
// delivery is processed exactly once.
TEST(H2Delivery, StreamsTheServerEndsEarly) {
  if (!HaveH2Peer()) GTEST_SKIP() << "python3-h2 is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int deliveries;
    const char* processed;  // the peer's line for a delivery it took
    const char* turned_away;  // the line for one it did not process, if any
  };
  const Case cases[] = {
      {"answer, then reset with NO_ERROR", {"--mode", "early-reset"}, 800, "ANSWERED", nullptr},
      {"refused streams", {"--mode", "refuse", "--every", "25"}, 300, "DONE", "REFUSED"},
      {"GOAWAY after 40 streams", {"--mode", "goaway", "--every", "40"}, 300, "DONE", "IGNORED"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseIdleConnections(DeliveryPool());
    ScriptedPeer peer(c.args);
    ASSERT_NE(peer.port(), 0) << peer.Err();
    const auto paths = Paths("/kivo/" + std::string(c.args[1]), c.deliveries,
                             c.turned_away == nullptr ? 5 : 0);
    ExpectAnswered(PostAll(peer.Base(), paths, std::string(300, 'x')));

    const PeerLog log = peer.Log();
    for (const auto& path : paths) {
      EXPECT_EQ(log.Seen(c.processed, path), 1) << path << " processed other than once";
    }
    if (c.turned_away != nullptr) {
      EXPECT_GT(log.Count(c.turned_away), 0) << "the peer turned nothing away: the case is not met";
    }
    EXPECT_EQ(log.Count("PROTOCOL_ERROR") + log.Count("PEER_ERROR"), 0) << peer.Err();
  }
}

// A server that ends connection after connection, as nginx does after its
// keepalive_requests: the streams it refused, or that lay above the last
// stream id of its GOAWAY, were never processed, and go again on a new
// connection, however often the same easy handle meets such a stream.
// libcurl allows a request five such retries, but counts them per handle
// until the handle is reset, so a handle reused without a reset failed
// every delivery past its fifth ("Connection died, tried 5 times before
// giving up"). Rounds of deliveries on one loop, so that the same few
// handles carry them all; each delivery is processed exactly once.
// (A limit of two streams a connection is below what a request budget
// learns, RequestBudget::kLeastLimit.)
TEST(H2Delivery, ConnectionsEndedOverAndOver) {
  if (!HaveH2Peer()) GTEST_SKIP() << "python3-h2 is not installed";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int rounds, at_once;
    const char* turned_away;
    int least_turned_away;
  };
  const Case cases[] = {
      // Every second stream is refused: each delivery from the second on
      // is refused once.
      {"refused streams, one at a time", {"--mode", "refuse", "--every", "2"}, 20, 1, "REFUSED", 19},
      // A GOAWAY once 12 streams are open, naming the second: ten lie
      // above it in every round.
      {"GOAWAY below streams in flight", {"--mode", "goaway", "--every", "12"}, 10, 12, "IGNORED",
       100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CloseIdleConnections(DeliveryPool());
    ScriptedPeer peer(c.args);
    ASSERT_NE(peer.port(), 0) << peer.Err();
    std::vector<std::string> all;
    for (int round = 0; round < c.rounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      const auto paths = Paths("/kivo/again-" + c.args[1] + "/r" + std::to_string(round), c.at_once);
      ExpectAnswered(PostAll(peer.Base(), paths, std::string(300, 'x'), 1));
      all.insert(all.end(), paths.begin(), paths.end());
    }
    const PeerLog log = peer.Log();
    for (const auto& path : all) {
      EXPECT_EQ(log.Seen("DONE", path), 1) << path << " processed other than once";
    }
    EXPECT_GE(log.Count(c.turned_away), c.least_turned_away) << "the case is not met";
    EXPECT_EQ(log.Count("PROTOCOL_ERROR") + log.Count("PEER_ERROR"), 0) << peer.Err();
  }
}

// A server that answers at once but takes the body only later: the
// transfer's own upload then closes the stream, after the answer, and the
// delivery must end then rather than at its time limit. (libcurl 8.14 stops
// uploading once the answer has come, so not every body arrives whole.)
TEST(H2Delivery, UploadThatClosesAnsweredStreamEnds) {
  if (!HaveH2Peer()) GTEST_SKIP() << "python3-h2 is not installed";
  CloseIdleConnections(DeliveryPool());
  ScriptedPeer peer({"--mode", "early-answer", "--delay-ms", "100"});
  ASSERT_NE(peer.port(), 0) << peer.Err();
  // More than a stream's first window (64 KB), so that each body waits.
  const auto paths = Paths("/kivo/late-body", 40);
  ExpectAnswered(PostAll(peer.Base(), paths, std::string(70 * 1024, 'x')));
  const PeerLog log = peer.Log();
  for (const auto& path : paths) EXPECT_EQ(log.Seen("ANSWERED", path), 1) << path;
  EXPECT_LE(log.Count("DONE"), 40);
  EXPECT_EQ(log.Count("PEER_ERROR"), 0) << peer.Err();
}

}  // namespace
}  // namespace platform::http

// Deliveries through real TLS, HTTP/2 and proxy peers. Proxy settings and
// trusted certificates are read once per process, so each environment runs
// in a fresh copy of this program (the InChild tests, which do nothing
// unless started that way) while the parent owns the peers and checks what
// reached them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/exporter/exporter.h"
#include "internal/models/json.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "internal/platform/engine/engine.h"
#include "tests/support/status.h"

using testsupport::HasError;
using testsupport::IsOk;

using platform::engine::BlockOn;

namespace exporter {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::LoopbackPeer;
using testsupport::Received;

// Set by RunChild and tested by SKIP_UNLESS_CHILD. In an ordinary run of the whole program it is
// absent, so the InChild tests skip instead of failing for want of peers.
constexpr char kChildVar[] = "P2K_E2E_CHILD";

// One call record and an empty first list. Parent and child both build the document here, so the
// parent can compare a received body with ToJson(Doc()) without the child passing anything back.
models::KivoExport Doc() {
  models::Statisticscall c;
  c.Callstat = {"site-1", "Minor", "12", "340"};
  return {{}, {c}};
}

// The base URL is what errors about a bad status name; the address actually requested is a
// separate argument of Exporter.
appconfig::ExportTarget Target(std::string base) {
  appconfig::ExportTarget t;
  t.Type = "http";
  t.Name = "kivo";
  t.Url = std::move(base);
  t.Method = "POST";
  return t;
}

// Unset and empty variables look the same to callers. The null check is needed because a
// std::string must not be built from a null pointer.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Bounded wait until something accepts connections on 127.0.0.1:`port`.
bool WaitForPort(int port) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    // Each attempt takes a new socket, since one whose connect has failed cannot be portably
    // reused. The peer sees a successful probe as a connection that closes without sending
    // anything.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Runs the InChild test `name` in a fresh process with `env` added.
testsupport::ProcessResult RunChild(const std::string& name, std::vector<std::string> env) {
  // The marker is what lets the chosen test run instead of skipping.
  env.push_back(std::string(kChildVar) + "=1");
  // The link leads to the running binary itself, whatever the working directory or the name it was
  // started by. It exists on Linux only.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  return testsupport::Run({self, "--gtest_filter=InChild." + name}, 60s, env);
}

// The exit code alone is not enough, because a run whose only test was skipped also ends with 0.
// Googletest then reports 0 tests passed, so looking for "1 test" proves that the child really ran
// its checks.
void ExpectChildPassed(const testsupport::ProcessResult& r) {
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

// A macro and not a function because GTEST_SKIP returns from the function it stands in, which has
// to be the test body.
#define SKIP_UNLESS_CHILD() \
  if (Env(kChildVar).empty()) GTEST_SKIP() << "runs only in a child process"

// A test CA, a server certificate for localhost and 127.0.0.1 signed by it,
// and an unrelated CA; made with the openssl command at test time.
struct Pki {
  // Must stay the first member: members are initialised in the order of declaration, and the paths
  // below are built from this one.
  std::string dir = testsupport::MakeTempDir();
  std::string ca = dir + "/ca.pem";
  std::string other_ca = dir + "/other-ca.pem";
  std::string key = dir + "/server.key";
  std::string cert = dir + "/server.pem";
  std::string ca_dir = dir + "/cadir";
  std::string empty_dir = dir + "/empty";

  // The steps depend on each other: the extension file and the CA key must exist before the server
  // request can be signed, and the CA certificate before it can be copied.
  Pki() {
    std::filesystem::create_directory(ca_dir);
    std::filesystem::create_directory(empty_dir);
    // Clients match the address they connect to against subjectAltName, and a numeric address
    // needs an IP entry of its own. These two entries decide which URLs in the tests are accepted.
    testsupport::WriteFile(dir + "/ext.cnf",
                           "subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                           "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    // Two separate self-signed CAs, each leaving a key and a certificate named after it. Only "ca"
    // signs the server certificate, so trusting "other-ca" must not help. The keys are left
    // unencrypted so that openssl does not ask for a passphrase.
    for (const std::string name : {"ca", "other-ca"}) {
      Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
               "-nodes", "-keyout", dir + "/" + name + ".key", "-out", dir + "/" + name + ".pem",
               "-days", "2", "-subj", "/CN=p2k " + name, "-addext",
               "basicConstraints=critical,CA:TRUE", "-addext",
               "keyUsage=critical,keyCertSign,cRLSign"});
    }
    Openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", dir + "/server.csr", "-subj", "/CN=localhost"});
    Openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", ca, "-CAkey", dir + "/ca.key",
             "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", dir + "/ext.cnf"});
    // The certificate has a plain file name, not the hash name that OpenSSL's own directory lookup
    // expects, and it sits beside a file that is no certificate. Trust from this directory
    // therefore depends on reading the files themselves and passing over the one that cannot be
    // parsed.
    std::filesystem::copy_file(ca, ca_dir + "/test-ca.pem");
    testsupport::WriteFile(ca_dir + "/not-a-certificate.txt", "hello\n");
  }

  // A separate void function because ASSERT_EQ returns from where it stands and cannot be used in
  // a constructor. A failed command ends only this call; the constructor carries on with its next
  // step.
  static void Openssl(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/openssl");
    const auto r = testsupport::Run(args, 30s);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
};

// An HTTP/1.1 TLS peer that records what it receives.
class TlsPeer {
 public:
  explicit TlsPeer(const Pki& pki) : server_(pki.cert.c_str(), pki.key.c_str()) {
    server_.set_keep_alive_max_count(1);  // so that stop() need not wait for idle clients
    // The pattern takes a POST to whatever path. The handler runs on the server's threads while
    // the test reads the list, hence the lock. Paths not named below get an empty 200 answer.
    server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.get_header_value("Referer"), req.body});
      }
      if (req.path == "/reject") {
        res.status = 404;
        res.set_content("no such site", "text/plain");
      } else if (req.path == "/to-https") {
        // 307 obliges the client to repeat the same method and body, so the document must arrive
        // again at the new address. This Location is relative and stays on this peer; the one for
        // /to-http leaves for another peer without TLS.
        res.status = 307;
        res.set_header("Location", "/ok");
      } else if (req.path == "/to-http") {
        res.status = 307;
        res.set_header("Location", http_target_);
      }
    });
    // Binding comes before the thread starts, so the port is known as soon as the constructor
    // returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    loop_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~TlsPeer() {
    // The thread returns from listening only once the server is stopped, so joining first would
    // hang.
    server_.stop();
    loop_.join();
  }
  // The handler reads this string without the lock, so set it before the first request is sent.
  void SetHttpTarget(std::string url) { http_target_ = std::move(url); }
  std::string Base() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  struct Seen {
    std::string path, referer, body;
  };
  // Returns a copy made under the lock, which the caller can walk through while more requests come
  // in.
  std::vector<Seen> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread loop_;
  std::string http_target_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// ---- Certificates and HTTP/2 -------------------------------------------

TEST(InChild, TrustedPeers) {
  SKIP_UNLESS_CHILD();
  // The parent reads this peer's requests by position, so adding, dropping or reordering a call to
  // it here means changing the counts and indexes in TrustFromTheEnvironment.
  const std::string h1 = Env("P2K_H1"), h2 = Env("P2K_H2");
  const std::string json = models::ToJson(Doc());

  EXPECT_TRUE(BlockOn(Exporter(Target(h1), h1 + "/ok", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool())));
  // A bad status is reported with the target's base URL, without "/reject". Failures to connect or
  // to verify, as further down, name the full requested URL after "Post".
  auto st = BlockOn(Exporter(Target(h1), h1 + "/reject", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  ASSERT_TRUE(HasError(st, "Error make " + h1 + ", status: 404 Not Found, body: no such site"));

  EXPECT_TRUE(BlockOn(Exporter(Target(h1), h1 + "/to-https", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool())));
  EXPECT_TRUE(BlockOn(Exporter(Target(h1), h1 + "/to-http", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool())));

  // The HTTP/2 peer speaks nothing else; its answers carry no phrase.
  EXPECT_TRUE(BlockOn(Exporter(Target(h2), h2 + "/present", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool())));
  // Since the answer has no phrase, "Not Found" has to be derived from the number 404. The body is
  // the server's own error page, so only the text before it is compared.
  st = BlockOn(Exporter(Target(h2), h2 + "/kivo/KivoNOC/statistics/site-1/calls", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Error make " + h2 + ", status: 404 Not Found, body: "))
      << st.error().text;

  // The certificate names localhost and 127.0.0.1, not this name (curl
  // resolves every *.localhost to loopback).
  const std::string other_name = "https://api.localhost:" + Env("P2K_H1_PORT");
  // The CA is trusted here, so this failure comes from the name alone. The port is passed
  // separately because the base URL already contains a host.
  st = BlockOn(Exporter(Target(other_name), other_name + "/ok", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Post \"" + other_name + "/ok\": ")) << st.error().text;
}

TEST(InChild, UntrustedPeer) {
  SKIP_UNLESS_CHILD();
  const std::string h1 = Env("P2K_H1");
  auto st = BlockOn(Exporter(Target(h1), h1 + "/ok", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Post \"" + h1 + "/ok\": ")) << st.error().text;
  // Without this check a refused connection would pass as well, as it gives the same "Post"
  // prefix.
  EXPECT_NE(st.error().text.find("certificate"), std::string::npos) << st.error().text;
}

TEST(DeliveryOverTls, TrustFromTheEnvironment) {
  Pki pki;
  TlsPeer h1(pki);
  LoopbackPeer plain([](const Received&, int) { return Answer(200, "OK"); });
  h1.SetHttpTarget(plain.Url("/plain"));

  const std::string docroot = pki.dir + "/docroot";
  std::filesystem::create_directory(docroot);
  // The only file served, so another path on this server is answered with 404.
  testsupport::WriteFile(docroot + "/present", "here\n");
  const int h2_port = testsupport::FreePort();
  testsupport::Child nghttpd({"/usr/sbin/nghttpd", "-a", "127.0.0.1", "-d", docroot,
                              std::to_string(h2_port), pki.key, pki.cert});
  // The server is a separate process that needs time to start listening; without the wait the
  // first child could find the port closed.
  ASSERT_TRUE(WaitForPort(h2_port)) << nghttpd.Err();

  // One peer is addressed by number and the other as localhost, so both names in the server
  // certificate are put to use.
  const std::vector<std::string> peers = {
      "P2K_H1=" + h1.Base(), "P2K_H1_PORT=" + std::to_string(h1.port()),
      "P2K_H2=https://localhost:" + std::to_string(h2_port)};
  // Takes its argument by value, so the variables stored in the case stay as they are.
  auto with = [&](std::vector<std::string> env) {
    env.insert(env.end(), peers.begin(), peers.end());
    return env;
  };
  struct Case {
    const char* name;
    const char* child;
    std::vector<std::string> env;
  };
  // In the first two cases just one of the two variables can supply the CA: the other points to an
  // empty directory or a missing file. The second also checks that a colon separates several
  // directories, with the useful one last.
  const Case cases[] = {
      {"SSL_CERT_FILE names the CA", "TrustedPeers",
       {"SSL_CERT_FILE=" + pki.ca, "SSL_CERT_DIR=" + pki.empty_dir}},
      {"SSL_CERT_DIR holds the CA", "TrustedPeers",
       {"SSL_CERT_FILE=" + pki.dir + "/missing.pem", "SSL_CERT_DIR=" + pki.empty_dir + ":" + pki.ca_dir}},
      {"another CA only", "UntrustedPeer",
       {"SSL_CERT_FILE=" + pki.other_ca, "SSL_CERT_DIR=" + pki.empty_dir}},
      {"system certificates only", "UntrustedPeer", {"SSL_CERT_FILE=", "SSL_CERT_DIR="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer lives through all the cases and its list keeps growing, so each case looks only at
    // what was added after this point.
    const size_t before = h1.Requests().size();
    ExpectChildPassed(RunChild(c.child, with(c.env)));
    const auto seen = h1.Requests();
    if (std::string(c.child) == "UntrustedPeer") {
      EXPECT_EQ(seen.size(), before);  // nothing got through
      continue;
    }
    // The five are /ok, /reject, /to-https, the /ok it redirects to, and /to-http, which makes
    // index 3 the redirected request. The HTTP/2 calls go to another server, and the call with the
    // wrong name fails before a request is sent.
    ASSERT_EQ(seen.size(), before + 5);
    EXPECT_EQ(seen[before].body, models::ToJson(Doc()));
    // https -> https names the previous URL as Referer ...
    EXPECT_EQ(seen[before + 3].path, "/ok");
    EXPECT_EQ(seen[before + 3].referer, h1.Base() + "/to-https");
    EXPECT_EQ(seen[before + 3].body, models::ToJson(Doc()));
  }
  // ... https -> http names none.
  const auto plain_seen = plain.Requests();
  // One from each of the two cases that run TrustedPeers; the untrusted ones never get as far as
  // the redirect.
  ASSERT_EQ(plain_seen.size(), 2u);
  for (const auto& r : plain_seen) {
    EXPECT_EQ(r.target, "/plain");
    EXPECT_FALSE(r.Has("Referer"));
    EXPECT_EQ(r.body, models::ToJson(Doc()));
  }
}

// ---- Proxy ---------------------------------------------------------------

TEST(InChild, ProxyFromTheEnvironment) {
  SKIP_UNLESS_CHILD();
  const std::string far = Env("P2K_FAR");
  auto st = BlockOn(Exporter(Target(far), far + "/kivo/KivoNOC/statistics/site-1/calls", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  // Only the proxied cases must succeed. When exempt, success and a failed connection are both
  // accepted, because the outcome depends on what the machine's name resolves to.
  if (Env("P2K_EXPECT") == "proxied") {
    EXPECT_TRUE(IsOk(st));
  } else if (!st) {
    // Straight to the name's own address, which may have no listener.
    EXPECT_TRUE(st.error().text.starts_with("Post \"" + far + "/kivo/")) << st.error().text;
  }
  // Loopback never goes through the proxy.
  const std::string direct = Env("P2K_DIRECT");
  // Sent in every case, once by address and once as localhost; the parent counts exactly these
  // two.
  EXPECT_TRUE(BlockOn(Exporter(Target(direct), direct + "/direct", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool())));
  const std::string local = "http://localhost:" + Env("P2K_DIRECT_PORT");
  EXPECT_TRUE(BlockOn(Exporter(Target(local), local + "/direct", Doc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool())));
}

// The machine's own name when /etc/hosts lists it (so that looking it up
// never leaves the machine), else "".
std::string LocallyKnownHostName() {
  // gethostname may leave a cut-off name without a terminator. The zeroed buffer and the length
  // one short of its size keep the last byte zero.
  char name[256] = {};
  // An empty name has to be turned away because it would match at each position and the search
  // below would never advance. "localhost" is no use either, since loopback bypasses the proxy.
  if (::gethostname(name, sizeof name - 1) != 0 || std::string_view(name).empty() ||
      std::string_view(name) == "localhost") {
    return "";
  }
  const std::string hosts = testsupport::ReadFile("/etc/hosts");
  size_t pos = 0;
  while ((pos = hosts.find(name, pos)) != std::string::npos) {
    const size_t end = pos + std::strlen(name);
    const bool starts = pos > 0 && (hosts[pos - 1] == ' ' || hosts[pos - 1] == '\t');
    const bool ends = end == hosts.size() || std::isspace(static_cast<unsigned char>(hosts[end]));
    if (starts && ends) return name;
    pos = end;
  }
  return "";
}

TEST(DeliveryThroughProxy, EnvironmentChoosesTheProxy) {
  // A name that is not loopback to the proxy rules but needs no resolver:
  // tinyproxy hands every request for it to `upstream` as if that were the
  // next proxy, so the request that arrives shows it came through.
  const std::string far_host = LocallyKnownHostName();
  if (far_host.empty()) GTEST_SKIP() << "the host name is not in /etc/hosts";
  LoopbackPeer upstream([](const Received&, int) { return Answer(200, "OK"); });
  const std::string dir = testsupport::MakeTempDir();
  const int proxy_port = testsupport::FreePort();
  testsupport::WriteFile(dir + "/tinyproxy.conf",
                         "Port " + std::to_string(proxy_port) +
                             "\nListen 127.0.0.1\nTimeout 30\nMaxClients 10\n"
                             "Upstream http 127.0.0.1:" + std::to_string(upstream.port()) +
                             " \"" + far_host + "\"\n");
  // The -d option keeps tinyproxy in the foreground, so the process held here is the proxy itself
  // and not a launcher that exits.
  testsupport::Child proxy({"/usr/bin/tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  ASSERT_TRUE(WaitForPort(proxy_port)) << proxy.Err();

  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
  // Uses the upstream peer's port, so an exempt request can still arrive there if the name
  // resolves to an address on which that peer listens.
  const std::string far = "http://" + far_host + ":" + std::to_string(upstream.port());
  const std::vector<std::string> common = {"P2K_FAR=" + far, "P2K_DIRECT=" + upstream.Url(),
                                           "P2K_DIRECT_PORT=" + std::to_string(upstream.port())};
  struct Case {
    const char* name;
    std::vector<std::string> env;
    bool proxied;
  };
  // Each case sets both spellings of the variables it depends on, so a setting in the surrounding
  // environment does not decide the result. In the third case port 1 stands for a proxy that does
  // not answer: if the lower-case variable won, the delivery would fail.
  const Case cases[] = {
      {"HTTP_PROXY", {"HTTP_PROXY=" + proxy_url, "http_proxy=", "NO_PROXY=", "no_proxy="}, true},
      {"http_proxy", {"HTTP_PROXY=", "http_proxy=" + proxy_url, "NO_PROXY=", "no_proxy="}, true},
      {"HTTP_PROXY wins over http_proxy",
       {"HTTP_PROXY=" + proxy_url, "http_proxy=http://127.0.0.1:1", "NO_PROXY=", "no_proxy="},
       true},
      {"NO_PROXY names the host",
       {"HTTP_PROXY=" + proxy_url, "http_proxy=", "NO_PROXY=other.example," + far_host,
        "no_proxy="},
       false},
      {"no_proxy exempts everything",
       {"HTTP_PROXY=" + proxy_url, "http_proxy=", "NO_PROXY=", "no_proxy=*"}, false},
      {"HTTPS_PROXY is not for http",
       {"HTTP_PROXY=", "http_proxy=", "HTTPS_PROXY=" + proxy_url, "https_proxy=", "NO_PROXY=",
        "no_proxy="},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> env = c.env;
    env.insert(env.end(), common.begin(), common.end());
    // Tells the child which outcome to insist on, as it cannot see the case itself.
    env.push_back(std::string("P2K_EXPECT=") + (c.proxied ? "proxied" : "exempt"));
    const size_t before = upstream.Requests().size();
    ExpectChildPassed(RunChild("ProxyFromTheEnvironment", env));

    const auto got = upstream.Requests();
    // Two direct requests are certain, and a third comes for sure only through the proxy. With 3
    // recorded before, a proxied case must end at 6, while an exempt one may end at 5 or 6.
    ASSERT_GE(got.size(), before + 2);
    size_t direct = 0;
    for (size_t i = before; i < got.size(); ++i) {
      const Received& r = got[i];
      if (r.target == "/direct") {
        ++direct;
        EXPECT_FALSE(r.Has("Via"));
      } else if (c.proxied) {
        // A client sends a proxy the absolute URL but sends a server only the path. The full
        // address in the target therefore shows that tinyproxy treated this peer as the next
        // proxy, and the Via header that it has handled the request.
        EXPECT_EQ(r.target, far + "/kivo/KivoNOC/statistics/site-1/calls");
        EXPECT_NE(r.Header("Via").find("tinyproxy"), std::string::npos);
        EXPECT_EQ(r.Header("Content-Type"), "application/json");
        EXPECT_EQ(r.body, models::ToJson(Doc()));
      } else {
        // Reached without the proxy (the name is this machine's).
        EXPECT_EQ(r.target, "/kivo/KivoNOC/statistics/site-1/calls");
        EXPECT_FALSE(r.Has("Via"));
      }
    }
    EXPECT_EQ(direct, 2u);
    if (c.proxied) {
      EXPECT_EQ(got.size(), before + 3);
    }
  }
}

}  // namespace
}  // namespace exporter

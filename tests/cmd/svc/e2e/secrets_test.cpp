// No credential reaches the log, whatever shape the URL that carries it has:
// the whole service, with addresses, export URLs and proxy variables that
// defeat a strict URL reader, and a peer that echoes what it was sent. Each
// case checks its run-failure line whole. All traffic stays on loopback:
// hosts that are not loopback are only ever named to a proxy that cannot be
// reached or does not parse.

#include <gtest/gtest.h>
#include <signal.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Case {
  std::string name;  // also the job's source
  std::string prometheus;
  std::string url;  // the export target's
  std::string password;  // the export target's auth password
  std::string want;  // the run-failure message; "<ms>" stands for a duration
  std::vector<std::string> secrets;  // none of them may show anywhere
};

std::string Quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

std::string Config(const std::vector<Case>& cases) {
  std::string yaml = "logLevel: debug\nlinks:\n";
  for (const Case& c : cases) {
    yaml += "  - cron: '* * * * * *'\n    prometheus: " + Quoted(c.prometheus) +
            "\n    query: vector(6)\n    siteuuid: site\n    source: " + c.name +
            "\n    exportTargets:\n";
    if (c.url.empty()) {
      yaml.resize(yaml.size() - 1);
      yaml += " []\n";
      continue;
    }
    yaml += "      - type: http\n        url: " + Quoted(c.url) +
            "\n        method: post\n        name: kivo\n        auth:\n"
            "          type: basic\n          username: noc\n          password: " +
            Quoted(c.password) + "\n";
  }
  const std::string path = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(path, yaml);
  return path;
}

// The "msg" of every error line; every line of `err` must be JSON.
std::vector<std::string> ErrorMessages(const std::string& err) {
  std::vector<std::string> msgs;
  simdjson::ondemand::parser parser;
  size_t start = 0;
  for (size_t nl; (nl = err.find('\n', start)) != std::string::npos; start = nl + 1) {
    const simdjson::padded_string line(err.substr(start, nl - start));
    simdjson::ondemand::document doc;
    std::string_view level, msg;
    if (parser.iterate(line).get(doc) || doc["level"].get_string().get(level) ||
        doc["msg"].get_string().get(msg)) {
      ADD_FAILURE() << "not a JSON log line: " << err.substr(start, nl - start);
      continue;
    }
    if (level == "error") msgs.emplace_back(msg);
  }
  return msgs;
}

// The first run-failure message of the job named `source`, with the
// durations in libcurl's causes written as "<ms>".
std::string FailureOf(const std::vector<std::string>& msgs, const std::string& source) {
  static const std::regex kDuration("after [0-9]+ ms");
  for (const std::string& msg : msgs) {
    if (msg.find(" Source:" + source + " ") != std::string::npos) {
      return std::regex_replace(msg, kDuration, "after <ms> ms");
    }
  }
  return "";
}

bool AllFailed(const testsupport::Child& svc, const std::vector<Case>& cases) {
  const auto msgs = ErrorMessages(svc.Err());
  for (const Case& c : cases) {
    if (FailureOf(msgs, c.name).empty()) return false;
  }
  return true;
}

// Runs the service with `cases` (and `env`) until each job has failed once,
// at most 10 s, then checks each line and that no secret shows.
class Service {
 public:
  Service(std::vector<Case> cases, std::vector<std::string> env = {})
      : cases_(std::move(cases)),
        svc_(std::make_unique<testsupport::Child>(
            std::vector<std::string>{P2K_BINARY, "-config", Config(cases_)}, Env(env))) {}

  void Check() {
    const auto end = Clock::now() + 10s;
    while (Clock::now() < end && !AllFailed(*svc_, cases_)) std::this_thread::sleep_for(50ms);
    svc_->Signal(SIGKILL);
    svc_->Wait(5s);
    const std::string err = svc_->Err();
    const std::string out = svc_->Out();
    const auto msgs = ErrorMessages(err);
    for (const Case& c : cases_) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(FailureOf(msgs, c.name), c.want);
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in\n" << err;
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
      }
    }
  }

 private:
  // No proxy unless the case sets one; NO_PROXY must not exempt the
  // unreachable hosts that the proxy cases name.
  static std::vector<std::string> Env(std::vector<std::string> env) {
    std::vector<std::string> all = {"HTTP_PROXY=", "http_proxy=", "HTTPS_PROXY=",
                                    "https_proxy=", "NO_PROXY=", "no_proxy="};
    all.insert(all.end(), env.begin(), env.end());
    return all;
  }

  std::vector<Case> cases_;
  std::unique_ptr<testsupport::Child> svc_;
};

std::string LinkLine(const std::string& source, const std::string& prometheus,
                     const std::string& targets, const std::string& error) {
  return "Worker Links {Cron:* * * * * * Prometheus:" + prometheus +
         " Query:vector(6) Siteuuid:site Linkid: Linktype: Source:" + source +
         " Dest: ExportTargets:[" + targets + "]} " + error;
}

std::string TargetText(const std::string& url) {
  return "{Type:http Url:" + url +
         " Method:post Name:kivo Auth:{Type:basic Username:noc Password:********}}";
}

TEST(NoSecretInTheLog, PrometheusAddressesOfEveryShape) {
  const std::string p = std::to_string(testsupport::FreePort());
  const std::string digits = std::to_string(testsupport::FreePort());
  const std::string host = "127.0.0.1:" + p;
  const std::string bad_port =
      "parse Prometheus address: Port number was not a decimal number between 0 and 65535";
  const std::string no_host = "parse Prometheus address: No host part in the URL";
  const std::string refused = "Failed to connect to 127.0.0.1 port " + p +
                              " after <ms> ms: Couldn't connect to server";
  Service service({
      {"hash", "http://user:PROM#PASS1@" + host, "", "",
       LinkLine("hash", "http://" + host, "", bad_port), {"PROM#PASS1", "PASS1"}},
      {"slash", "http://user:PROM/PASS2@" + host, "", "",
       LinkLine("slash", "http://" + host, "", bad_port), {"PROM/PASS2", "PASS2"}},
      {"one-slash", "http:/user:PROMPASS3@" + host, "", "",
       LinkLine("one-slash", "http://" + host, "", no_host), {"PROMPASS3"}},
      {"three-slashes", "http:///user:PROMPASS4@" + host, "", "",
       LinkLine("three-slashes", "http://" + host, "", no_host), {"PROMPASS4"}},
      {"leading-blank", " http://user:PROMPASS5@" + host, "", "",
       LinkLine("leading-blank", "http://" + host, "", "parse Prometheus address: Bad scheme"),
       {"PROMPASS5"}},
      // Read strictly this is host localhost with the password's digits
      // for a port, and libcurl's cause names that port.
      {"digits-then-hash", "http://localhost:" + digits + "#PASS6@" + host, "", "",
       LinkLine("digits-then-hash", "http://localhost:********@" + host, "",
                "Post \"http://***/api/v1/query\": Failed to connect to localhost port *** "
                "after <ms> ms: Couldn't connect to server"),
       {digits + "#PASS6", digits}},
      {"token-and-key", "http://TOKEN-0123456789@" + host + "/?api_key=APIKEY-0123456789", "",
       "",
       LinkLine("token-and-key", "http://***@" + host + "/?api_key=***", "",
                "Post \"http://***@" + host + "/api/v1/query?api_key=***\": " + refused),
       {"TOKEN-0123456789", "APIKEY-0123456789"}},
  });
  service.Check();
}

TEST(NoSecretInTheLog, ExportUrlsOfEveryShapeAndAnEchoingPeer) {
  const std::string prom = testsupport::SharedPrometheus().url();
  const std::string host = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  testsupport::LoopbackPeer echo([](const testsupport::Received& req, int) {
    return testsupport::Canned(
        401, "bad credentials " + req.Header("Authorization") + " (noc:EXPPASS12)", "text/plain");
  });
  const std::string bad_port = "Port number was not a decimal number between 0 and 65535";
  Service service({
      {"hash", prom, "http://user:EXP#PASS9@" + host, "AUTHPASS9",
       LinkLine("hash", prom, TargetText("http://" + host),
                "parse \"http://" + host + "\": " + bad_port),
       {"EXP#PASS9", "PASS9"}},
      {"slash", prom, "http://user:EXP/PASS10@" + host, "AUTHPASS10",
       LinkLine("slash", prom, TargetText("http://" + host),
                "parse \"http://" + host + "\": " + bad_port),
       {"EXP/PASS10", "PASS10"}},
      {"one-slash", prom, "http:/user:EXPPASS11@" + host, "AUTHPASS11",
       LinkLine("one-slash", prom, TargetText("http://" + host),
                "Post \"http://" + host + "\": no Host in request URL"),
       {"EXPPASS11"}},
      {"leading-blank", prom, " http://user:EXPPASS13@" + host, "AUTHPASS13",
       LinkLine("leading-blank", prom, TargetText("http://" + host),
                "parse \"http://" + host + "\": Bad scheme"),
       {"EXPPASS13"}},
      // Strictly, the path holds the "@": the line names the host the
      // connection went to, and hides the password sent and the part of
      // the path that may be the rest of a password.
      {"at-in-path", prom, "http://user:EXPPASS14@" + host + "/a@b", "AUTHPASS14",
       LinkLine("at-in-path", prom, TargetText("http://user:********@" + host + "/********@b"),
                "Post \"http://user:***@" + host + "/***@b/kivo/KivoNOC/statistics/site/links\": "
                "Failed to connect to 127.0.0.1 port " + host.substr(host.find(':') + 1) +
                    " after <ms> ms: Couldn't connect to server"),
       {"EXPPASS14", "AUTHPASS14"}},
      // The peer answers with the credentials it was sent.
      {"echo", prom, echo.Url(), "EXPPASS12",
       LinkLine("echo", prom, TargetText(echo.Url()),
                "Error make " + echo.Url() +
                    ", status: 401 Unauthorized, body: bad credentials Basic *** (noc:***)"),
       {"EXPPASS12", "bm9jOkVYUFBBU1MxMg=="}},
  });
  service.Check();
}

// A proxy variable whose URL does not parse comes back in libcurl's own
// cause; one that parses to an unreachable proxy must not show either.
TEST(NoSecretInTheLog, ProxyVariablesInEitherCase) {
  const std::string p = std::to_string(testsupport::FreePort());
  const std::string proxy = "127.0.0.1:" + p;
  struct Shape {
    std::string name, value, cause;
  };
  const std::vector<Shape> shapes = {
      {"hash", "http://pu:PX#PASS21@" + proxy,
       "Unsupported proxy syntax in 'http://pu:***@" + proxy + "'"},
      {"slash", "http://pu:PX/PASS22@" + proxy,
       "Unsupported proxy syntax in 'http://pu:***@" + proxy + "'"},
      {"one-slash", "http:/pu:PXPASS23@" + proxy,
       "Failed to connect to 127.0.0.1 port " + p + " after <ms> ms: Couldn't connect to server"},
      {"three-slashes", "http:///pu:PXPASS24@" + proxy,
       "Failed to connect to 127.0.0.1 port " + p + " after <ms> ms: Couldn't connect to server"},
      {"leading-blank", " http://pu:PXPASS25@" + proxy,
       "Unsupported proxy syntax in ' http://pu:***@" + proxy + "'"},
  };
  // One service per variable and shape, all at once.
  std::vector<std::unique_ptr<Service>> services;
  for (const std::string variable : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    const bool https = variable.starts_with("HTTPS") || variable.starts_with("https");
    const std::string scheme = https ? "https" : "http";
    const std::string prom = scheme + "://prom.invalid:1";
    for (const Shape& shape : shapes) {
      const std::string name = variable + "-" + shape.name;
      const std::string secret = shape.value.substr(shape.value.find(":PX") + 1,
                                                    shape.value.find('@') -
                                                        shape.value.find(":PX") - 1);
      services.push_back(std::make_unique<Service>(
          std::vector<Case>{{name, prom, "", "",
                             LinkLine(name, prom, "",
                                      "Post \"" + prom + "/api/v1/query\": " + shape.cause),
                             {secret, secret.substr(2)}}},
          std::vector<std::string>{variable + "=" + shape.value}));
    }
  }
  for (auto& service : services) service->Check();
}

// True once `peer` has been sent `authorization`, within `timeout`.
bool WaitForAuthorization(const testsupport::LoopbackPeer& peer, const std::string& authorization,
                          std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (Clock::now() < end) {
    for (const testsupport::Received& r : peer.Requests()) {
      if (r.Header("Authorization") == authorization) return true;
    }
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A password kept in a file beside the configuration: sent as basic
// authorization, read again at each run so that a rotated one counts from
// the next, and never in a line, even from a peer that echoes it back.
TEST(PasswordFile, SentReadAgainEachRunAndNeverLogged) {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/pw", "first-pw-31\n");
  testsupport::LoopbackPeer echo([&](const testsupport::Received& req, int) {
    std::string now = testsupport::ReadFile(dir + "/pw");
    while (!now.empty() && (now.back() == '\n' || now.back() == '\r')) now.pop_back();
    return testsupport::Canned(401, "bad credentials " + req.Header("Authorization") + " (" + now + ")",
                               "text/plain");
  });
  const std::string prom = testsupport::SharedPrometheus().url();
  auto job = [&](const std::string& source, const std::string& file) {
    return "  - cron: '* * * * * *'\n    prometheus: " + prom +
           "\n    query: vector(6)\n    siteuuid: site\n    source: " + source +
           "\n    exportTargets:\n      - type: http\n        url: " + echo.Url() +
           "\n        method: post\n        name: kivo\n        auth:\n          type: basic\n"
           "          username: noc\n          passwordFile: " + file + "\n";
  };
  testsupport::WriteFile(dir + "/config.yaml",
                         "links:\n" + job("echo", "pw") + job("missing", "keys/missing"));
  testsupport::Child svc({P2K_BINARY, "-config", dir + "/config.yaml"},
                         {"HTTP_PROXY=", "http_proxy=", "NO_PROXY=", "no_proxy="});

  ASSERT_TRUE(WaitForAuthorization(echo, "Basic bm9jOmZpcnN0LXB3LTMx", 10s)) << svc.Err();
  // Rotated in place, with the line end of another editor.
  testsupport::WriteFile(dir + "/pw", "second-pw-32\r\n");
  ASSERT_TRUE(WaitForAuthorization(echo, "Basic bm9jOnNlY29uZC1wdy0zMg==", 10s)) << svc.Err();
  // A run that failed with the new password has written its line.
  const auto end = Clock::now() + 5s;
  std::string failed;
  while (Clock::now() < end && failed.find("(***)") == std::string::npos) {
    std::this_thread::sleep_for(100ms);
    failed = FailureOf(ErrorMessages(svc.Err()), "echo");
  }
  svc.Signal(SIGKILL);
  svc.Wait(5s);

  const std::string err = svc.Err();
  const std::string out = svc.Out();
  for (const std::string secret : {"first-pw-31", "second-pw-32", "bm9jOmZpcnN0LXB3LTMx",
                                   "bm9jOnNlY29uZC1wdy0zMg=="}) {
    EXPECT_EQ(err.find(secret), std::string::npos) << secret << " in\n" << err;
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in\n" << out;
  }
  const std::string target = "{Type:http Url:" + echo.Url() +
                             " Method:post Name:kivo Auth:{Type:basic Username:noc "
                             "Password:******** PasswordFile:";
  EXPECT_EQ(failed, LinkLine("echo", prom, target + dir + "/pw}}",
                             "Error make " + echo.Url() +
                                 ", status: 401 Unauthorized, body: bad credentials Basic *** (***)"));
  EXPECT_EQ(FailureOf(ErrorMessages(err), "missing"),
            LinkLine("missing", prom, target + dir + "/keys/missing}}",
                     "read password file \"" + dir + "/keys/missing\": no such file or directory"));
}

// Password files that are not stored on a file system fail their runs with
// a line that says what the file is, and nothing is sent for them: neither
// a FIFO that nobody writes holds the loop, nor is the service's environment
// sent as the password. A link to a regular file, as a Kubernetes secret
// volume has them, is read as the file.
TEST(PasswordFile, FilesNotStoredFailTheirRunsAndSendNothing) {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/pw", "linked-pw-41\n");
  ASSERT_EQ(::symlink((dir + "/pw").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  testsupport::LoopbackPeer receiver;
  const std::string prom = testsupport::SharedPrometheus().url();
  auto job = [&](const std::string& source, const std::string& file) {
    return "  - cron: '* * * * * *'\n    prometheus: " + prom +
           "\n    query: vector(6)\n    siteuuid: site\n    source: " + source +
           "\n    exportTargets:\n      - type: http\n        url: " + receiver.Url() +
           "\n        method: post\n        name: kivo\n        auth:\n          type: basic\n"
           "          username: noc\n          passwordFile: " + file + "\n";
  };
  struct Refused {
    std::string source, file, reason;
  };
  const Refused kRefused[] = {
      {"fifo", dir + "/fifo", "is a FIFO, not a regular file"},
      {"environ", "/proc/self/environ", "is on procfs, not a regular file"},
      {"sysfs", "/sys/kernel/mm/transparent_hugepage/enabled", "is on sysfs, not a regular file"},
      {"zero", "/dev/zero", "is a character device, not a regular file"},
  };
  std::string yaml = "links:\n" + job("linked", "link");
  for (const Refused& r : kRefused) yaml += job(r.source, r.file);
  testsupport::WriteFile(dir + "/config.yaml", yaml);
  testsupport::Child svc({P2K_BINARY, "-config", dir + "/config.yaml"},
                         {"HTTP_PROXY=", "http_proxy=", "NO_PROXY=", "no_proxy="});

  const std::string sent = "Basic bm9jOmxpbmtlZC1wdy00MQ==";  // noc:linked-pw-41
  ASSERT_TRUE(WaitForAuthorization(receiver, sent, 10s)) << svc.Err();
  auto all_failed = [&] {
    const auto msgs = ErrorMessages(svc.Err());
    for (const Refused& r : kRefused) {
      if (FailureOf(msgs, r.source).empty()) return false;
    }
    return true;
  };
  for (const auto end = Clock::now() + 10s; Clock::now() < end && !all_failed();) {
    std::this_thread::sleep_for(100ms);
  }
  // Runs went on meanwhile: the linked job's deliveries kept coming.
  const std::size_t delivered = receiver.Requests().size();
  ASSERT_TRUE(WaitForAuthorization(receiver, sent, 10s));
  svc.Signal(SIGKILL);
  svc.Wait(5s);

  const auto msgs = ErrorMessages(svc.Err());
  for (const Refused& r : kRefused) {
    SCOPED_TRACE(r.source);
    const std::string target = "{Type:http Url:" + receiver.Url() +
                               " Method:post Name:kivo Auth:{Type:basic Username:noc "
                               "Password:******** PasswordFile:" + r.file + "}}";
    EXPECT_EQ(FailureOf(msgs, r.source),
              LinkLine(r.source, prom, target,
                       "read password file \"" + r.file + "\": " + r.reason));
  }
  EXPECT_GE(delivered, 1u);
  for (const testsupport::Received& r : receiver.Requests()) {
    EXPECT_EQ(r.Header("Authorization"), sent);
  }
  EXPECT_EQ(FailureOf(msgs, "linked"), "");
}

}  // namespace

#include "internal/exporter/exporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "internal/models/json.h"
#include "internal/platform/text/base64.h"
#include "internal/platform/http/basic_auth.h"
#include "internal/platform/secret/learned.h"
#include "internal/platform/json/escape.h"
#include "internal/platform/log/log.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/builders.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/time_bound.h"
#include "tests/support/status.h"
#include "internal/platform/engine/engine.h"

using platform::engine::BlockOn;

namespace exporter {
namespace {

using testsupport::Answer;
using testsupport::Raw;
using testsupport::LoopbackPeer;
using testsupport::Received;
using testsupport::HasError;
using testsupport::IsOk;

models::KivoExport LinksDoc() {
  models::Statisticslink l;
  l.Linkstat = {"0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e", "trunk-a", "sip", "edge-1", "core-1",
                "Normal", "sbc-1:9100"};
  return {{l}, {}};
}

const std::string kJson = models::ToJson(LinksDoc());

appconfig::ExportTarget Target(std::string base_url, std::string method = "post") {
  return testsupport::KivoTarget(std::move(base_url), std::move(method));
}

std::string LinksUrl(const std::string& base) {
  return base + "/kivo/KivoNOC/statistics/0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e/links";
}

// Everything written to a file descriptor (standard output, or the log's)
// while it lives.
class Capture {
 public:
  explicit Capture(int fd) : fd_(fd) {
    path_ = testsupport::MakeTempDir() + "/captured";
    std::fflush(stdout);
    saved_ = ::dup(fd_);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, fd_);
    ::close(file);
  }
  ~Capture() { Restore(); }
  std::string Text() {
    Restore();
    return testsupport::ReadFile(path_);
  }

 private:
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int saved_ = -1;
  std::string path_;
};

TEST(Exporter, TargetChecksComeFirst) {
  struct Case {
    const char* type;
    const char* name;
    bool debug;
    const char* want;
  };
  const Case cases[] = {
      {"HTTP", "kivo", false, "unsupported export type"},
      {"https", "kivo", false, "unsupported export type"},
      {"", "kivo", false, "unsupported export type"},
      {"http", "Kivo", false, "unsupported export name"},
      {"http", "", false, "unsupported export name"},
      {"ftp", "other", false, "unsupported export type"},  // type reported first
      {"HTTP", "kivo", true, "unsupported export type"},   // before debug mode
  };
  LoopbackPeer server([](const Received&, int) { return Answer(200, "OK"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.name);
    auto target = Target(server.Url());
    target.Type = c.type;
    target.Name = c.name;
    Capture out(STDOUT_FILENO);
    auto st = BlockOn(Exporter(target, LinksUrl(server.Url()), LinksDoc(), c.debug, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
    ASSERT_TRUE(HasError(st, c.want));
    EXPECT_EQ(out.Text(), "");
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(Exporter, DebugModeOnlyLogs) {
  LoopbackPeer server([](const Received&, int) { return Answer(200, "OK"); });
  auto target = Target("");  // no URL needed in debug mode
  for (const auto level : {platform::log::Level::kDebug, platform::log::Level::kInfo}) {
    SCOPED_TRACE(platform::log::LevelName(level));
    testsupport::LogCapture capture(level);
    auto st = BlockOn(Exporter(target, LinksUrl(server.Url()), LinksDoc(), true, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
    ASSERT_TRUE(IsOk(st));

    const std::string log = capture.Text();
    if (level == platform::log::Level::kDebug) {
      std::string msg;
      platform::json::AppendQuoted(msg, kJson);
      EXPECT_TRUE(log.starts_with("{\"level\":\"debug\",\"msg\":" + msg + ",\"time\":\"")) << log;
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
    } else {
      EXPECT_EQ(log, "");
    }
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(Exporter, EmptyUrlWithoutDebugIsAnError) {
  LoopbackPeer server([](const Received&, int) { return Answer(200, "OK"); });
  auto st = BlockOn(Exporter(Target(""), LinksUrl(server.Url()), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  ASSERT_TRUE(HasError(st, "URL undefined for export target kivo"));
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(Exporter, SendsTheDocumentAsJson) {
  LoopbackPeer server([](const Received&, int) { return Answer(200, "OK"); });
  Capture out(STDOUT_FILENO);
  auto st = BlockOn(Exporter(Target(server.Url()), LinksUrl(server.Url()), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  ASSERT_TRUE(IsOk(st));
  EXPECT_EQ(out.Text(), "");

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/kivo/KivoNOC/statistics/0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e/links");
  EXPECT_EQ(got[0].HeaderNames(), (std::set<std::string>{"host", "user-agent", "accept-encoding",
                                                         "content-type", "content-length"}));
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Content-Length"), "204");
  EXPECT_EQ(got[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(got[0].body, kJson);
}

TEST(Exporter, MethodIsUpperCasedAndEmptyMeansGet) {
  struct Case {
    const char* method;
    const char* want;
  };
  const Case cases[] = {{"post", "POST"}, {"", "GET"}, {"Put", "PUT"}, {"patch", "PATCH"}};
  LoopbackPeer server([](const Received&, int) { return Answer(200, "OK"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const size_t before = server.Requests().size();
    auto st = BlockOn(Exporter(Target(server.Url(), c.method), LinksUrl(server.Url()), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
    ASSERT_TRUE(IsOk(st));
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(got.back().method, c.want);
    // Even a GET carries the document.
    EXPECT_EQ(got.back().Header("Content-Length"), "204");
    EXPECT_EQ(got.back().body, kJson);
  }
}

TEST(Exporter, InvalidMethodSendsNothing) {
  LoopbackPeer server([](const Received&, int) { return Answer(200, "OK"); });
  Capture out(STDOUT_FILENO);
  auto st = BlockOn(Exporter(Target(server.Url(), "po st"), LinksUrl(server.Url()), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  ASSERT_TRUE(HasError(st, "invalid method \"PO ST\""));
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(Exporter, BasicAuthenticationInAnyLetterCase) {
  struct Case {
    const char* type;
    const char* user;
    const char* password;
    const char* want;  // "" for no Authorization header
  };
  const Case cases[] = {
      {"basic", "kivo", "s3cret", "Basic a2l2bzpzM2NyZXQ="},
      {"Basic", "kivo", "s3cret", "Basic a2l2bzpzM2NyZXQ="},
      {"BASIC", "kivo", "s3cret", "Basic a2l2bzpzM2NyZXQ="},
      {"basic", "", "", "Basic Og=="},
      {"bearer", "kivo", "s3cret", ""},
      {"", "kivo", "s3cret", ""},
  };
  LoopbackPeer server([](const Received&, int) { return Answer(200, "OK"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    auto target = Target(server.Url());
    target.Auth = {c.type, c.user, c.password};
    auto st = BlockOn(Exporter(target, LinksUrl(server.Url()), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
    ASSERT_TRUE(IsOk(st));
    const Received r = server.Requests().back();
    EXPECT_EQ(r.Has("Authorization"), *c.want != '\0');
    EXPECT_EQ(r.Header("Authorization"), c.want);
  }
}

// A password file is read at each delivery; a target that cannot have its
// password sends nothing at all.
TEST(Exporter, PasswordFromAFile) {
  const testsupport::TimeBound bound(60);  // a delivery that waits on a FIFO ends the test program
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/pw", "s3cret\n");
  ASSERT_EQ(::symlink((dir + "/pw").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    const char* password;
    std::string file;
    const char* want_auth;  // nullptr: the delivery fails before sending
    std::string want_error;
  };
  const Case cases[] = {
      {"from the file", "", dir + "/pw", "Basic a2l2bzpzM2NyZXQ=", ""},
      {"through a link", "", dir + "/link", "Basic a2l2bzpzM2NyZXQ=", ""},
      {"both", "s3cret", dir + "/pw", nullptr,
       "auth of export target <url> gives both password and passwordFile"},
      {"missing", "", dir + "/missing", nullptr,
       "read password file \"" + dir + "/missing\": no such file or directory"},
      {"a directory", "", dir, nullptr, "read password file \"" + dir + "\": is a directory"},
      {"a FIFO", "", dir + "/fifo", nullptr,
       "read password file \"" + dir + "/fifo\": is a FIFO, not a regular file"},
      // Never the service's environment as the password.
      {"the environment", "", "/proc/self/environ", nullptr,
       "read password file \"/proc/self/environ\": is on procfs, not a regular file"},
  };
  LoopbackPeer server([](const Received&, int) { return Answer(200, "OK"); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = Target(server.Url());
    target.Auth = {"basic", "kivo", c.password, c.file};
    const std::size_t before = server.Requests().size();
    auto st = BlockOn(Exporter(target, LinksUrl(server.Url()), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
    if (c.want_auth != nullptr) {
      ASSERT_TRUE(IsOk(st));
      EXPECT_EQ(server.Requests().back().Header("Authorization"), c.want_auth);
    } else {
      ASSERT_FALSE(st);
      std::string want = c.want_error;
      if (const auto at = want.find("<url>"); at != std::string::npos) want.replace(at, 5, server.Url());
      EXPECT_EQ(st.error().text, want);
      EXPECT_EQ(server.Requests().size(), before);
    }
  }
}

// The file is read anew at each delivery: a rotated password is sent from
// the next one on, and each one read is learned for the scrubbers, the old
// one kept beside the new.
TEST(Exporter, PasswordFileReadAtEachDeliveryIsLearned) {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/pw", "from-the-file-1\n");
  LoopbackPeer server([](const Received&, int) { return Answer(200, "OK"); });
  appconfig::ExportTarget written = Target(server.Url());
  written.Auth = {"basic", "noc", "", dir + "/pw"};
  platform::secret::Learned learned;
  const exporter::Target target(written, &learned);
  EXPECT_EQ(target.password, PasswordSource::kFile);
  const auto deliver = [&] {
    return BlockOn(Exporter(target, LinksUrl(server.Url()), LinksDoc(), false,
                            platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  };
  EXPECT_TRUE(learned.Pairs().empty());
  ASSERT_TRUE(IsOk(deliver()));
  EXPECT_EQ(server.Requests().back().Header("Authorization"),
            "Basic " + platform::text::Base64("noc:from-the-file-1"));
  testsupport::WriteFile(dir + "/pw", "from-the-file-2\r\n");
  ASSERT_TRUE(IsOk(deliver()));
  EXPECT_EQ(server.Requests().back().Header("Authorization"),
            "Basic " + platform::text::Base64("noc:from-the-file-2"));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(learned.Pairs(), (Pairs{{"noc", "from-the-file-1"}, {"noc", "from-the-file-2"}}));
  ASSERT_NE(learned.Forms(), nullptr);
  EXPECT_EQ(learned.Forms()->Scrub("from-the-file-1 and from-the-file-2"), "*** and ***");
}

// Each target is judged once: its refusal (the type first), its method,
// its basic-auth rule and where its password comes from.
TEST(Target, JudgedOnce) {
  struct Case {
    const char* name;
    appconfig::ExportTarget written;
    std::string_view refusal;
    const char* method;
    bool basic;
    PasswordSource password;
  };
  const Case cases[] = {
      {"usable", {"http", "u", "post", "kivo", {"Basic", "a", "pw"}}, "", "POST", true,
       PasswordSource::kWritten},
      {"both wrong, the type first", {"HTTP", "u", "", "Kivo", {}}, kUnsupportedType, "GET",
       false, PasswordSource::kWritten},
      {"name", {"http", "u", "put", "noc", {"bearer", "", "", "/pw"}}, kUnsupportedName, "PUT",
       false, PasswordSource::kFile},
      {"both passwords", {"http", "u", "post", "kivo", {"basic", "a", "pw", "/pw"}}, "", "POST",
       true, PasswordSource::kBoth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const exporter::Target t(c.written);
    EXPECT_EQ(t.written, &c.written);
    EXPECT_EQ(t.refusal, c.refusal);
    EXPECT_EQ(t.method, c.method);
    EXPECT_EQ(t.basic, c.basic);
    EXPECT_EQ(t.password, c.password);
  }
}

TEST(Exporter, OnlyStatus200IsDelivered) {
  struct Case {
    const char* name;
    testsupport::Reply reply;
    const char* want_status_and_body;  // nullptr: success
  };
  const Case cases[] = {
      {"200 without body", Answer(200, "OK"), nullptr},
      {"200 with body", Answer(200, "OK", "thanks"), nullptr},
      {"201", Answer(201, "Created", "made"), "status: 201 Created, body: made"},
      {"204", Raw("HTTP/1.1 204 No Content\r\n\r\n", false), "status: 204 No Content, body: "},
      {"404 with percent signs", Answer(404, "Not Found", "100% wrong %s %d"),
       "status: 404 Not Found, body: 100% wrong %s %d"},
      {"500 without phrase", Answer(500, "", "boom"), "status: 500, body: boom"},
      {"503 own phrase", Answer(503, "Come Back Later", "{\"e\":1}"),
       "status: 503 Come Back Later, body: {\"e\":1}"},
  };
  const testsupport::Reply* current = nullptr;
  LoopbackPeer server([&](const Received&, int) { return *current; });
  // The configured URL's password must not reach the error (and the log).
  const std::string base = "http://kivo:pw@127.0.0.1:" + std::to_string(server.port());
  const std::string shown = "http://kivo:***@127.0.0.1:" + std::to_string(server.port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c.reply;
    Capture out(STDOUT_FILENO);
    auto st = BlockOn(Exporter(Target(base), LinksUrl(server.Url()), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
    const std::string printed = out.Text();
    if (c.want_status_and_body == nullptr) {
      ASSERT_TRUE(IsOk(st));
      EXPECT_EQ(printed, "");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text,
                "Error make " + shown + ", " + std::string(c.want_status_and_body));
      EXPECT_EQ(printed, kJson + "\n");
    }
  }
}

TEST(Exporter, GzipAnswerIsShownDecoded) {
  // A real peer that compresses its answers whenever the client allows it.
  httplib::Server server;
  server.set_keep_alive_max_count(1);  // closes after the answer, so stop() need not wait
  server.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 422;
    res.set_content("rejected: 100% wrong", "text/plain");
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread loop([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  Capture out(STDOUT_FILENO);
  auto st = BlockOn(Exporter(Target(base), LinksUrl(base), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  out.Text();
  server.stop();
  loop.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Error make " + base + ", status: 422 Unprocessable Entity, body: rejected: 100% wrong");
}

TEST(Exporter, FollowsRedirects) {
  LoopbackPeer server([&](const Received& r, int) {
    const std::string p = std::to_string(server.port());
    if (r.target == "/found") return Answer(302, "Found", "", {{"Location", "/done"}});
    if (r.target == "/temporary") return Answer(307, "Temporary Redirect", "", {{"Location", "/done"}});
    if (r.target == "/elsewhere") {
      return Answer(307, "Temporary Redirect", "", {{"Location", "http://localhost:" + p + "/done"}});
    }
    if (r.target.starts_with("/loop")) return Answer(302, "Found", "", {{"Location", r.target + "x"}});
    return Answer(200, "OK");
  });
  auto target = Target(server.Url());
  target.Auth = {"basic", "u", "p"};
  struct Case {
    const char* path;
    const char* want_method;
    bool want_body;
    bool want_auth;
  };
  const Case cases[] = {
      {"/found", "GET", false, true},
      {"/temporary", "POST", true, true},
      {"/elsewhere", "POST", true, false},  // another host: no credentials
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const size_t before = server.Requests().size();
    auto st = BlockOn(Exporter(target, server.Url(c.path), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
    ASSERT_TRUE(IsOk(st));
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), before + 2);
    const Received& next = got.back();
    EXPECT_EQ(next.target, "/done");
    EXPECT_EQ(next.method, c.want_method);
    EXPECT_EQ(next.body, c.want_body ? kJson : "");
    EXPECT_EQ(next.Has("Content-Length"), c.want_body);
    EXPECT_EQ(next.Has("Authorization"), c.want_auth);
    EXPECT_EQ(next.Header("Content-Type"), "application/json");
  }

  const size_t before = server.Requests().size();
  Capture out(STDOUT_FILENO);
  auto st = BlockOn(Exporter(target, server.Url("/loop"), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text,
            "Post \"" + server.Url("/loopxxxxxxxxxx") + "\": stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size(), before + 10);
  EXPECT_EQ(out.Text(), "");  // no answer to judge, nothing printed
}

// A base URL without a host must not hand the first segment of the fixed
// path ("kivo") or of the rest of the base to the client as a host.
TEST(Exporter, BaseUrlWithoutHostSendsNothing) {
  LoopbackPeer server([](const Received&, int) { return Answer(200, "OK"); });
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  const std::vector<std::string> bases = {"http://", "http:/" + authority,
                                           "http:///" + authority};
  for (const std::string& base : bases) {
    SCOPED_TRACE(base);
    Capture out(STDOUT_FILENO);
    auto st = BlockOn(Exporter(Target(base), LinksUrl(base), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
    ASSERT_TRUE(HasError(st, "Post \"" + LinksUrl(base) + "\": no Host in request URL"));
    EXPECT_EQ(out.Text(), "");
  }
  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(Exporter, NoAnswerIsTheClientError) {
  const std::string base = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  Capture out(STDOUT_FILENO);
  auto st = BlockOn(Exporter(Target(base, "put"), LinksUrl(base), LinksDoc(), false, platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text.starts_with("Put \"" + LinksUrl(base) + "\": ")) << st.error().text;
  EXPECT_EQ(out.Text(), "");
}

// A receiver path that takes the request and never answers: the target's
// timeout ends the delivery, and the error names that limit inside the
// client's frame (not libcurl's "Operation timed out after ..."). No answer
// came, so nothing is printed. An answer in time is delivered under the
// same timeout, and a timeout that cannot serve sends nothing at all.
TEST(Exporter, TheTargetsTimeoutEndsADeliveryWithoutAnswer) {
  std::atomic<bool> release{false};
  LoopbackPeer server([&](const Received& r, int) {
    for (int i = 0; i < 1000 && r.Path().starts_with("/hang/") && !release.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Answer(200, "OK");
  });
  auto send = [](const appconfig::ExportTarget& target) {
    return BlockOn(Exporter(target, LinksUrl(target.Url), LinksDoc(), false,
                            platform::http::CurrentTransport(), platform::http::DeliveryPool()));
  };
  auto hung = Target(server.Url() + "/hang");
  hung.Timeout = "1s";
  Capture out(STDOUT_FILENO);
  const auto start = std::chrono::steady_clock::now();
  auto st = send(hung);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(HasError(st, "Post \"" + LinksUrl(hung.Url) + "\": timed out after 1s (the target's timeout)"));
  EXPECT_GE(took, std::chrono::seconds(1));
  EXPECT_LT(took, std::chrono::seconds(5)) << "the timeout did not end the delivery";
  ASSERT_TRUE(server.WaitForRequests(1));

  auto prompt = Target(server.Url() + "/ok");
  prompt.Timeout = "1s";
  EXPECT_TRUE(IsOk(send(prompt)));
  EXPECT_EQ(server.Requests().size(), 2u);

  auto zero = Target(server.Url() + "/ok");
  zero.Timeout = "0s";
  EXPECT_TRUE(HasError(send(zero), "timeout of export target " + server.Url() +
                                       "/ok: \"0s\" is not above zero"));
  EXPECT_EQ(server.Requests().size(), 2u);
  release = true;
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
}  // namespace exporter

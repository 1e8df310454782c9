#include "internal/platform/http/client.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>

#include <future>

#include "internal/platform/engine/engine.h"
#include "internal/platform/http/pool.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/status.h"

using testsupport::HasError;
using testsupport::IsOk;

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::Raw;
using testsupport::LoopbackPeer;
using testsupport::Received;
using testsupport::Reply;

// gzip of "rejected: 100% wrong".
const std::string kGzipped(
    "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\x2b\x4a\xcd\x4a\x4d\x2e\x49\x4d\xb1\x52\x30"
    "\x34\x30\x50\x55\x28\x2f\xca\xcf\x4b\x07\x00\xc5\x92\xc6\x58\x14\x00\x00\x00",
    40);

Reply Ok(std::string_view body = "") { return Answer(200, "OK", body); }

Request Post(std::string url, std::string body = "{}") {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  req.headers = {{"Content-Type", "application/json"}};
  return req;
}

std::string Port(const LoopbackPeer& s) { return std::to_string(s.port()); }

TEST(DoRequest, SendsExactlyTheBodyAndTheseHeaders) {
  LoopbackPeer server([](const Received&, int) { return Ok(); });
  // Large enough that libcurl would otherwise ask for 100-continue.
  const std::string body(2 << 20, 'x');
  auto req = Post(server.Url("/kivo/KivoNOC/statistics/s1/links?x=1"), body);
  req.headers.push_back({"Authorization", "Basic dTpw"});

  auto resp = Do(QueryPool(), req);
  ASSERT_TRUE(IsOk(resp));
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->status_text, "200 OK");

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/kivo/KivoNOC/statistics/s1/links?x=1");
  EXPECT_EQ(got[0].version, "HTTP/1.1");
  EXPECT_EQ(got[0].HeaderNames(),
            (std::set<std::string>{"host", "user-agent", "accept-encoding", "content-type",
                                   "content-length", "authorization"}));
  EXPECT_EQ(got[0].Header("Host"), "127.0.0.1:" + Port(server));
  EXPECT_EQ(got[0].Header("User-Agent"), "prom2kivo");
  EXPECT_EQ(got[0].Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(got[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(got[0].Header("Authorization"), "Basic dTpw");
  EXPECT_TRUE(got[0].body == body);
}

TEST(DoRequest, MethodsAndBodies) {
  struct Case {
    const char* name;
    const char* method;
    const char* body;
    bool send_body;
    const char* want_method;
    const char* want_length;  // nullptr: no Content-Length at all
  };
  const Case cases[] = {
      {"GET carrying a body", "GET", "{}", true, "GET", "2"},
      {"GET without body", "GET", "", false, "GET", nullptr},
      {"empty method is GET", "", "", false, "GET", nullptr},
      {"POST with empty body", "POST", "", false, "POST", "0"},
      {"PUT with body", "PUT", "{\"a\":1}", false, "PUT", "7"},
      {"DELETE without body", "DELETE", "", false, "DELETE", nullptr},
      {"custom token method", "X-REPORT", "ab", false, "X-REPORT", "2"},
  };
  LoopbackPeer server([](const Received&, int) { return Ok(); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    req.method = c.method;
    req.url = server.Url("/m");
    req.body = c.body;
    req.send_body = c.send_body;
    const size_t before = server.Requests().size();
    auto resp = Do(QueryPool(), req);
    ASSERT_TRUE(IsOk(resp));
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), before + 1);
    const Received& r = got.back();
    EXPECT_EQ(r.method, c.want_method);
    if (c.want_length == nullptr) {
      EXPECT_FALSE(r.Has("Content-Length"));
    } else {
      EXPECT_EQ(r.Header("Content-Length"), c.want_length);
      EXPECT_EQ(r.body, c.body);
    }
    // libcurl's form default must not leak into a body without a type.
    EXPECT_FALSE(r.Has("Content-Type"));
    EXPECT_FALSE(r.Has("Accept"));
    EXPECT_FALSE(r.Has("Expect"));
  }
}

TEST(DoRequest, UserInformationBecomesBasicAuthorization) {
  LoopbackPeer server([](const Received&, int) { return Ok(); });
  const std::string url = "http://us%40er:p%3Ass@127.0.0.1:" + Port(server) + "/x";
  ASSERT_TRUE(Do(QueryPool(), Post(url)));
  // An Authorization of the caller's own wins over the URL's.
  auto req = Post(url);
  req.headers.push_back({"Authorization", "Bearer t"});
  ASSERT_TRUE(Do(QueryPool(), req));

  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Header("Authorization"), "Basic dXNAZXI6cDpzcw==");  // us@er:p:ss
  EXPECT_EQ(got[0].target, "/x");
  EXPECT_EQ(got[1].Header("Authorization"), "Bearer t");
}

TEST(DoRequest, RejectedBeforeAnythingIsSent) {
  LoopbackPeer server([](const Received&, int) { return Ok(); });
  const std::string base = "http://127.0.0.1:" + Port(server);
  struct Case {
    const char* name;
    Request req;
    std::string want;  // the whole error text
  };
  auto with = [](Request r, auto&& change) {
    change(r);
    return r;
  };
  const std::vector<Case> cases = {
      {"blank in method", with(Post(base + "/x"), [](Request& r) { r.method = "PO ST"; }),
       "invalid method \"PO ST\""},
      {"line break in a header value",
       with(Post(base + "/x"), [](Request& r) { r.headers.push_back({"X-A", "a\r\nX-B: b"}); }),
       "Post \"" + base + "/x\": invalid header field value for \"X-A\""},
      {"header name not a token",
       with(Post(base + "/x"), [](Request& r) { r.headers.push_back({"X A", "a"}); }),
       "Post \"" + base + "/x\": invalid header field name \"X A\""},
      {"scheme other than http(s)", Post("ftp://127.0.0.1:" + Port(server) + "/x"),
       "Post \"ftp://127.0.0.1:" + Port(server) + "/x\": unsupported protocol scheme \"ftp\""},
      {"deadline already past",
       with(Post("http://u:secret@127.0.0.1:" + Port(server) + "/x"),
            [](Request& r) { r.deadline = std::chrono::steady_clock::now() - 1ms; }),
       "Post \"http://u:***@127.0.0.1:" + Port(server) + "/x\": context deadline exceeded"},
      // Without "//" and a host after the scheme there is no host, although
      // the first path segment could pass for one.
      {"one slash after the scheme", Post("http:/127.0.0.1:" + Port(server) + "/x"),
       "Post \"http:/127.0.0.1:" + Port(server) + "/x\": no Host in request URL"},
      {"empty authority", Post("http:///127.0.0.1:" + Port(server) + "/x"),
       "Post \"http:///127.0.0.1:" + Port(server) + "/x\": no Host in request URL"},
      {"user information but no host", Post("http://u:secret@:" + Port(server) + "/x"),
       "Post \"<unparsable URL>\": no Host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resp = Do(QueryPool(), c.req);
    ASSERT_TRUE(HasError(resp, c.want));
  }
  // A URL that does not parse names the parse step, and only its scheme and
  // host: nothing of its user information shows.
  auto resp = Do(QueryPool(), Post("http://u:secret@127.0.0.1:" + Port(server) + "/a b"));
  ASSERT_FALSE(resp);
  // The cause is the URL parser's own ("Bad path" in libcurl 7.88, "Malformed
  // input to a URL function" in 8.14).
  const std::string frame = "parse \"http://127.0.0.1:" + Port(server) + "\": ";
  EXPECT_TRUE(resp.error().text.starts_with(frame)) << resp.error().text;
  EXPECT_GT(resp.error().text.size(), frame.size()) << "no cause";
  EXPECT_EQ(resp.error().text.find("secret"), std::string::npos) << resp.error().text;

  EXPECT_EQ(server.Requests().size(), 0u);
}

TEST(DoRequest, NoAnswerErrorNamesMethodUrlAndCause) {
  const int port = testsupport::FreePort();  // nothing listens there
  Request req = Post("http://user:secret@127.0.0.1:" + std::to_string(port) + "/p");
  auto resp = Do(DeliveryPool(), req);
  ASSERT_FALSE(resp);
  const std::string prefix = "Post \"http://user:***@127.0.0.1:" + std::to_string(port) + "/p\": ";
  EXPECT_TRUE(resp.error().text.starts_with(prefix)) << resp.error().text;
  EXPECT_GT(resp.error().text.size(), prefix.size());  // a cause follows
  EXPECT_EQ(resp.error().text.find("secret"), std::string::npos);
}

TEST(DoAnswer, StatusTextIsTheStatusLineWithoutVersion) {
  struct Case {
    const char* status_line;
    long want_code;
    const char* want_text;
  };
  const Case cases[] = {
      {"HTTP/1.1 404 Not Found", 404, "404 Not Found"},
      {"HTTP/1.1 404", 404, "404"},
      {"HTTP/1.1 200 Fine, thanks", 200, "200 Fine, thanks"},
      {"HTTP/1.1 599 Odd Code", 599, "599 Odd Code"},
      {"HTTP/1.0 503 Busy", 503, "503 Busy"},
  };
  std::string line;
  LoopbackPeer server([&](const Received&, int) {
    return Raw(line + "\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    line = c.status_line;
    auto resp = Do(QueryPool(), Post(server.Url("/s")));
    ASSERT_TRUE(IsOk(resp));
    EXPECT_EQ(resp->status, c.want_code);
    EXPECT_EQ(resp->status_text, c.want_text);
    EXPECT_EQ(resp->body, "ok");
  }
}

TEST(DoAnswer, GzipBodyIsDecoded) {
  LoopbackPeer server([](const Received&, int) {
    return Answer(400, "Bad Request", kGzipped, {{"Content-Encoding", "gzip"}});
  });
  auto resp = Do(DeliveryPool(), Post(server.Url("/g")));
  ASSERT_TRUE(IsOk(resp));
  EXPECT_EQ(resp->body, "rejected: 100% wrong");
  EXPECT_EQ(resp->body_error, "");
}

// Peers that misbehave: the exchange fails, or keeps the part of the body
// that arrived, and the next request still works.
TEST(DoAnswer, HostilePeers) {
  struct Case {
    const char* name;
    Reply reply;
    std::chrono::milliseconds timeout{0};
    std::chrono::milliseconds deadline{0};
    const char* want_cause;        // nullptr: an answer is expected
    const char* want_body;         // with an answer
    const char* want_body_error;   // with an answer: nullptr any non-empty
  };
  const std::string head100 = "HTTP/1.1 500 Oops\r\nContent-Length: 100\r\n\r\n";
  const std::vector<Case> cases = {
      {"no answer within the time limit", Reply{{{Ok().parts[0].bytes, 3s}}}, 200ms, 0ms,
       "", nullptr, nullptr},
      {"no answer before the run deadline", Reply{{{Ok().parts[0].bytes, 3s}}}, 0ms, 200ms,
       "context deadline exceeded", nullptr, nullptr},
      {"garbage instead of HTTP", Raw("hello there\r\n\r\n"), 0ms, 0ms, "", nullptr, nullptr},
      {"closed before any answer", Raw(""), 0ms, 0ms, "", nullptr, nullptr},
      {"closed mid-body", Raw(head100 + "0123456789"), 0ms, 0ms, nullptr, "0123456789",
       nullptr},
      {"body stalls past the run deadline",
       Reply{{{head100 + "0123", 0ms}, {"rest", 3s}}}, 0ms, 300ms, nullptr, "0123",
       "context deadline exceeded"},
      {"gzip header with a broken stream",
       Raw("HTTP/1.1 502 Bad Gateway\r\nContent-Encoding: gzip\r\nContent-Length: 15\r\n\r\n"
           "not gzip at all"),
       0ms, 0ms, nullptr, "", nullptr},
  };
  const Reply* current = nullptr;
  LoopbackPeer server([&](const Received& r, int) {
    if (r.target == "/after") return Ok("fine");
    return *current;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    current = &c.reply;
    Request req = Post(server.Url("/h"));
    req.timeout = c.timeout;
    if (c.deadline.count() > 0) req.deadline = std::chrono::steady_clock::now() + c.deadline;
    auto resp = Do(DeliveryPool(), req);
    if (c.want_cause != nullptr) {
      ASSERT_FALSE(resp) << resp->status_text;
      const std::string prefix = "Post \"" + server.Url("/h") + "\": ";
      EXPECT_TRUE(resp.error().text.starts_with(prefix)) << resp.error().text;
      EXPECT_GT(resp.error().text.size(), prefix.size());
      if (*c.want_cause != '\0') {
        EXPECT_EQ(resp.error().text, prefix + c.want_cause);
      }
    } else {
      ASSERT_TRUE(IsOk(resp));
      EXPECT_EQ(resp->body, c.want_body);
      if (c.want_body_error != nullptr) {
        EXPECT_EQ(resp->body_error, c.want_body_error);
      } else {
        EXPECT_NE(resp->body_error, "");
      }
    }
    auto after = Do(DeliveryPool(), Post(server.Url("/after")));
    ASSERT_TRUE(IsOk(after));
    EXPECT_EQ(after->body, "fine");
  }
}

// The Location reply of a server that redirects /start once and answers
// everything else with 200.
struct RedirectCase {
  const char* name;
  int code;
  const char* method;
  bool send_body;
  const char* want_method;
  bool want_body;
};

TEST(DoRedirect, MethodAndBodyOfTheNextRequest) {
  const RedirectCase cases[] = {
      {"301 POST", 301, "POST", true, "GET", false},
      {"302 POST", 302, "POST", true, "GET", false},
      {"303 PUT", 303, "PUT", true, "GET", false},
      {"302 GET with body", 302, "GET", true, "GET", false},
      {"307 POST", 307, "POST", true, "POST", true},
      {"308 PUT", 308, "PUT", true, "PUT", true},
      {"307 GET with body", 307, "GET", true, "GET", true},
  };
  int code = 0;
  LoopbackPeer server([&](const Received& r, int) {
    if (r.target == "/start") {
      return Answer(code, "Moved", "moved", {{"Location", "/next?q=1"}});
    }
    return Ok("done");
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    code = c.code;
    Request req = Post(server.Url("/start"), "{\"k\":\"v\"}");
    req.method = c.method;
    req.send_body = c.send_body;
    const size_t before = server.Requests().size();
    auto resp = Do(QueryPool(), req);
    ASSERT_TRUE(IsOk(resp));
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, "done");
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), before + 2);
    const Received& next = got.back();
    EXPECT_EQ(next.target, "/next?q=1");
    EXPECT_EQ(next.method, c.want_method);
    if (c.want_body) {
      EXPECT_EQ(next.body, "{\"k\":\"v\"}");
      EXPECT_EQ(next.Header("Content-Length"), "9");
    } else {
      EXPECT_FALSE(next.Has("Content-Length"));
      EXPECT_EQ(next.body, "");
    }
    // The first request's headers go along, and the Referer names it.
    EXPECT_EQ(next.Header("Content-Type"), "application/json");
    EXPECT_EQ(next.Header("Referer"), server.Url("/start"));
  }
}

TEST(DoRedirect, AuthorizationOnlyToTheSameHostOrASubdomain) {
  // Two names for the one loopback server: 127.0.0.1 and localhost.
  LoopbackPeer server([&](const Received& r, int) {
    const std::string p = std::to_string(server.port());
    if (r.target == "/same") return Answer(302, "Found", "", {{"Location", "/end"}});
    if (r.target == "/other") {
      return Answer(307, "Temporary Redirect", "", {{"Location", "http://localhost:" + p + "/end"}});
    }
    // Away and back again: once dropped, the credentials stay dropped.
    if (r.target == "/away") {
      return Answer(302, "Found", "", {{"Location", "http://localhost:" + p + "/back"}});
    }
    if (r.target == "/back") {
      return Answer(302, "Found", "", {{"Location", "http://127.0.0.1:" + p + "/end"}});
    }
    return Ok();
  });
  struct Case {
    const char* path;
    std::vector<bool> want_auth;  // per request received
  };
  const Case cases[] = {
      {"/same", {true, true}},
      {"/other", {true, false}},
      {"/away", {true, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req = Post(server.Url(c.path));
    req.headers.push_back({"Authorization", "Basic c2VjcmV0"});
    req.headers.push_back({"X-Trace", "t1"});
    const size_t before = server.Requests().size();
    auto resp = Do(DeliveryPool(), req);
    ASSERT_TRUE(IsOk(resp));
    const auto got = server.Requests();
    ASSERT_EQ(got.size(), before + c.want_auth.size());
    for (size_t i = 0; i < c.want_auth.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[before + i].Has("Authorization"), c.want_auth[i]);
      EXPECT_EQ(got[before + i].Header("X-Trace"), "t1");  // other headers always go
    }
  }
}

// Credentials stay at their origin: another port of the same host gets no
// Authorization; a subdomain on the same scheme and port keeps it (curl
// resolves *.localhost to loopback).
TEST(DoRedirect, AuthorizationKeptOnlyOnTheSamePortAndHostOrSubdomain) {
  LoopbackPeer other([](const Received&, int) { return Ok(); });
  LoopbackPeer start([&](const Received& r, int) {
    if (r.target == "/port") {
      return Answer(302, "Found", "", {{"Location", other.Url("/e")}});
    }
    if (r.target == "/sub") {
      return Answer(302, "Found", "",
                    {{"Location", "http://api.localhost:" + std::to_string(start.port()) + "/e"}});
    }
    return Ok();
  });
  struct Case {
    std::string url;
    LoopbackPeer* end;
    std::string want;
  };
  const std::string sp = std::to_string(start.port());
  const Case cases[] = {
      {"http://127.0.0.1:" + sp + "/port", &other, ""},
      {"http://localhost:" + sp + "/sub", &start, "Basic c2VjcmV0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request req = Post(c.url);
    req.headers.push_back({"Authorization", "Basic c2VjcmV0"});
    auto resp = Do(DeliveryPool(), req);
    ASSERT_TRUE(IsOk(resp));
    ASSERT_FALSE(c.end->Requests().empty());
    EXPECT_EQ(c.end->Requests().back().target, "/e");
    EXPECT_EQ(c.end->Requests().back().Header("Authorization"), c.want);
  }
}

TEST(DoRedirect, RefererLeavesOutUserInformation) {
  LoopbackPeer server([](const Received& r, int) {
    if (r.target == "/a") return Answer(302, "Found", "", {{"Location", "b"}});
    return Ok();
  });
  const std::string url = "http://u:pw@127.0.0.1:" + Port(server) + "/a";
  ASSERT_TRUE(Do(QueryPool(), Post(url)));
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].target, "/b");
  EXPECT_EQ(got[1].Header("Referer"), "http://127.0.0.1:" + Port(server) + "/a");
  // A relative Location keeps the user information of the URL it resolves
  // against, and with it the basic authorization.
  EXPECT_EQ(got[1].Header("Authorization"), "Basic dTpwdw==");
}

TEST(DoRedirect, TenRequestsAtMost) {
  // /hop/N redirects to /hop/N+1 until N reaches `last`.
  int last = 0;
  LoopbackPeer server([&](const Received& r, int) {
    const int n = std::stoi(r.target.substr(5));
    if (n >= last) return Ok("arrived");
    return Answer(302, "Found", "", {{"Location", "/hop/" + std::to_string(n + 1)}});
  });

  last = 10;  // nine redirects, then the answer: the tenth request succeeds
  auto resp = Do(QueryPool(), Post(server.Url("/hop/1")));
  ASSERT_TRUE(IsOk(resp));
  EXPECT_EQ(resp->body, "arrived");
  EXPECT_EQ(server.Requests().size(), 10u);

  last = 1000;  // a loop in effect
  resp = Do(DeliveryPool(), Post(server.Url("/hop/1")));
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text,
            "Post \"" + server.Url("/hop/11") + "\": stopped after 10 redirects");
  EXPECT_EQ(server.Requests().size(), 20u);
}

TEST(DoRedirect, WithoutLocationIsTheAnswer) {
  LoopbackPeer server([](const Received&, int) { return Answer(302, "Found", "stay"); });
  auto resp = Do(QueryPool(), Post(server.Url("/x")));
  ASSERT_TRUE(IsOk(resp));
  EXPECT_EQ(resp->status_text, "302 Found");
  EXPECT_EQ(resp->body, "stay");
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(DoRedirect, LocationThatCannotBeFollowedFails) {
  std::string location;
  LoopbackPeer server([&](const Received& r, int) {
    if (r.target != "/x") return Ok("followed");
    return Answer(302, "Found", "", {{"Location", location}});
  });
  const std::string authority = "127.0.0.1:" + Port(server);
  struct Case {
    std::string location, want;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/file", "Post \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
      {"http:/" + authority + "/y", "Post \"http:/" + authority + "/y\": no Host in request URL"},
      {"http:///" + authority + "/y",
       "Post \"http:///" + authority + "/y\": no Host in request URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    location = c.location;
    const size_t before = server.Requests().size();
    auto resp = Do(QueryPool(), Post(server.Url("/x")));
    ASSERT_FALSE(resp) << resp->body;
    EXPECT_EQ(resp.error().text, c.want);
    EXPECT_EQ(server.Requests().size(), before + 1);
  }
}

TEST(DoPool, ReusesTheConnectionOfAFinishedExchange) {
  LoopbackPeer server([](const Received&, int) { return Ok("x"); });
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Do(DeliveryPool(), Post(server.Url("/r"))));
  const auto got = server.Requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].connection, got[2].connection);
  EXPECT_EQ(server.Connections(), 1);
}

// The query pool shares one bound per Prometheus among the loops, so a
// server sees about as many connections at once on a host of any size.
TEST(DoPool, QueriesInFlightPerOriginAreSharedByTheLoops) {
  struct Case {
    std::size_t loops, per_loop;
  };
  constexpr Case kCases[] = {
      {0, 128}, {1, 128}, {2, 64}, {3, 43}, {15, 9}, {32, 4}, {64, 4}, {1024, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.loops);
    EXPECT_EQ(QueriesInFlightPerOriginAndLoop(c.loops), c.per_loop);
  }
  EXPECT_EQ(QueryPool().settings().max_in_flight_per_origin,
            QueriesInFlightPerOriginAndLoop(engine::Default().size()));
}

// Transfers in flight are bounded per origin: requests past the bound wait
// for a slot, and a hung origin holds back only requests to itself.
TEST(DoPool, BoundsTransfersInFlightPerOriginOnly) {
  Pool pool(PoolSettings{.http_version = CURL_HTTP_VERSION_1_1, .max_in_flight_per_origin = 2});
  std::atomic<bool> release{false};
  LoopbackPeer slow([&](const Received&, int) {
    for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
    return Ok();
  });
  LoopbackPeer fast([](const Received&, int) { return Ok("fast"); });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 5; ++i) {
    threads.emplace_back([&] { ok += Do(pool, Post(slow.Url("/held"))).has_value(); });
  }
  ASSERT_TRUE(slow.WaitForRequests(2));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(slow.Requests().size(), 2u);  // the other three wait for a slot
  auto other = Do(pool, Post(fast.Url("/free")));
  ASSERT_TRUE(IsOk(other));
  EXPECT_EQ(other->body, "fast");
  release = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 5);
  EXPECT_EQ(slow.Requests().size(), 5u);
  EXPECT_LE(slow.Connections(), 2);
}

// Requests waiting for an origin's slots are bounded in number and in
// time: past the count a request fails at once, and one that has waited too
// long (or past its run deadline) fails then; each cause names the origin
// without user information, and nothing of them reaches the peer. Another
// origin is served meanwhile.
TEST(DoPool, WaitsForASlotAreBoundedPerOrigin) {
  Pool pool(PoolSettings{.http_version = CURL_HTTP_VERSION_1_1,
                         .max_in_flight_per_origin = 2,
                         .max_waiting_per_origin = 2,
                         .max_slot_wait = 2s});
  std::atomic<bool> release{false};
  LoopbackPeer slow([&](const Received&, int) {
    for (int i = 0; i < 1000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
    return Ok();
  });
  LoopbackPeer fast([](const Received&, int) { return Ok("fast"); });
  const std::string origin = "http://127.0.0.1:" + Port(slow);
  const std::string base = "http://user:secret@127.0.0.1:" + Port(slow);
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    Result<Response> result;
    Clock::duration took{};
  };
  auto send = [&pool](Request req) {
    return std::async(std::launch::async, [&pool, req = std::move(req)] {
      const auto start = Clock::now();
      Outcome o{Do(pool, req), {}};
      o.took = Clock::now() - start;
      return o;
    });
  };
  std::vector<std::future<Outcome>> held;
  for (int i = 0; i < 2; ++i) held.push_back(send(Post(base + "/held")));
  ASSERT_TRUE(slow.WaitForRequests(2));
  auto waits_long = send(Post(base + "/wait"));
  Request with_deadline = Post(base + "/deadline");
  with_deadline.deadline = Clock::now() + 800ms;
  auto waits_for_deadline = send(with_deadline);
  std::this_thread::sleep_for(200ms);

  const Outcome over = send(Post(base + "/over")).get();
  ASSERT_FALSE(over.result);
  EXPECT_EQ(over.result.error().text,
            "Post \"http://user:***@127.0.0.1:" + Port(slow) +
                "/over\": not sent: 2 requests already wait for the 2 in flight to " + origin);
  EXPECT_LT(over.took, 500ms);

  const Outcome other = send(Post(fast.Url("/free"))).get();
  ASSERT_TRUE(IsOk(other.result));
  EXPECT_EQ(other.result->body, "fast");
  EXPECT_LT(other.took, 500ms);

  const Outcome deadline = waits_for_deadline.get();
  ASSERT_FALSE(deadline.result);
  EXPECT_EQ(deadline.result.error().text,
            "Post \"http://user:***@127.0.0.1:" + Port(slow) + "/deadline\": context deadline exceeded");
  EXPECT_LT(deadline.took, 1500ms);

  const Outcome timed_out = waits_long.get();
  ASSERT_FALSE(timed_out.result);
  EXPECT_EQ(timed_out.result.error().text,
            "Post \"http://user:***@127.0.0.1:" + Port(slow) +
                "/wait\": not sent: none of the 2 requests in flight to " + origin +
                " ended within 2s");
  EXPECT_GE(timed_out.took, 2s);
  EXPECT_LT(timed_out.took, 4s);

  release = true;
  for (auto& h : held) EXPECT_TRUE(IsOk(h.get().result));
  EXPECT_EQ(slow.Requests().size(), 2u);
  // Slots and waits are all given back: the origin serves at once again.
  const Outcome again = send(Post(base + "/again")).get();
  EXPECT_TRUE(IsOk(again.result));
}

// A delivery to a cleartext origin does not wait for the origin's first
// answer to learn whether its connection can multiplex: a hung first
// request holds back no other delivery to the same origin.
TEST(DoPool, HungFirstRequestHoldsBackNoOtherToItsOrigin) {
  std::atomic<bool> release{false};
  LoopbackPeer server([&](const Received& r, int) {
    for (int i = 0; i < 500 && r.target == "/hang" && !release.load(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return Ok(r.target);
  });
  std::thread hung([&] { EXPECT_TRUE(Do(DeliveryPool(), Post(server.Url("/hang")))); });
  ASSERT_TRUE(server.WaitForRequests(1));
  const auto start = std::chrono::steady_clock::now();
  auto other = Do(DeliveryPool(), Post(server.Url("/ok")));
  const auto took = std::chrono::steady_clock::now() - start;
  release = true;
  hung.join();
  ASSERT_TRUE(IsOk(other));
  EXPECT_EQ(other->body, "/ok");
  EXPECT_LT(took, 2s) << "waited for the hung request's answer";
}

// A redirected exchange's connection is kept under the origin it is
// connected to, and the next exchange that goes there reuses it.
TEST(DoPool, RedirectedConnectionsAreReusedUnderTheirOwnOrigin) {
  LoopbackPeer target([](const Received&, int) { return Ok("there"); });
  LoopbackPeer first([&](const Received&, int) {
    return Answer(307, "Temporary Redirect", "", {{"Location", target.Url("/there")}});
  });
  for (int i = 0; i < 5; ++i) {
    auto resp = Do(QueryPool(), Post(first.Url("/here")));
    ASSERT_TRUE(IsOk(resp));
    EXPECT_EQ(resp->body, "there");
  }
  EXPECT_EQ(first.Connections(), 1);
  EXPECT_EQ(target.Connections(), 1);
}

size_t OpenDescriptors() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n - 1;  // the directory stream itself
}

TEST(DoPool, LeavesNoDescriptorBehind) {
  LoopbackPeer server([](const Received& r, int) {
    if (r.target == "/ok") return Ok("fine");
    if (r.target == "/cut") return Raw("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nabc");
    if (r.target == "/slow") return Reply{{{Ok().parts[0].bytes, 1s}}};
    if (r.target == "/loop") return Answer(302, "Found", "", {{"Location", "/loop"}});
    return Raw("garbage\r\n\r\n");
  });
  // Warm-up: curl's first use sets up process-wide state that stays.
  ASSERT_TRUE(Do(DeliveryPool(), Post(server.Url("/ok"))));
  CloseIdleConnections(DeliveryPool());
  CloseIdleConnections(QueryPool());
  ASSERT_TRUE(server.WaitForNoOpenConnections());
  const size_t before = OpenDescriptors();

  for (int round = 0; round < 3; ++round) {
    for (const char* path : {"/ok", "/cut", "/loop", "/garbage", "/slow"}) {
      Request req = Post(server.Url(path));
      req.timeout = 100ms;
      (void)Do(DeliveryPool(), req);
      (void)Do(QueryPool(), req);
    }
    (void)Do(DeliveryPool(), Post("http://127.0.0.1:" + std::to_string(testsupport::FreePort())));
  }
  ASSERT_TRUE(Do(DeliveryPool(), Post(server.Url("/ok"))));
  ASSERT_TRUE(Do(QueryPool(), Post(server.Url("/ok"))));
  CloseIdleConnections(DeliveryPool());
  CloseIdleConnections(QueryPool());
  EXPECT_TRUE(server.WaitForNoOpenConnections());
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(DoConcurrency, ManyThreadsShareThePools) {
  LoopbackPeer server([](const Received& r, int) { return Ok(r.body); });
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        auto resp = Do(t % 2 ? DeliveryPool() : QueryPool(), Post(server.Url("/c"), body));
        if (resp && resp->body == body) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 200);
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

// A body past the request's limit either stops the exchange, with a cause
// that says so, or is cut to the limit with the rest counted.
TEST(DoBodyLimit, StopsOrTruncates) {
  const std::string big(5000, 'x');
  LoopbackPeer server([&](const Received&, int) { return Ok(big); });
  Request stop = Post(server.Url("/big"));
  stop.max_body = 1000;
  auto stopped = Do(QueryPool(), stop);
  ASSERT_TRUE(IsOk(stopped));
  EXPECT_EQ(stopped->body_error, "body larger than 1000 bytes");

  Request cut = stop;
  cut.truncate_body = true;
  auto truncated = Do(DeliveryPool(), cut);
  ASSERT_TRUE(IsOk(truncated));
  EXPECT_EQ(truncated->body_error, "");
  EXPECT_EQ(truncated->body, big.substr(0, 1000));
  EXPECT_EQ(truncated->body_dropped, 4000u);
}

// Bodies drawing on one budget hold their bytes for as long as their
// answers live: an answer that would take the budget past its limit stops
// with a cause that says so, and bytes given back serve the next one.
TEST(DoBodyLimit, SharedBudgetHeldWhileTheAnswerLives) {
  const std::string body(600, 'x');
  LoopbackPeer server([&](const Received&, int) { return Ok(body); });
  BodyBudget budget(1000);
  Request req = Post(server.Url("/budget"));
  req.body_budget = &budget;

  auto first = Do(QueryPool(), req);
  ASSERT_TRUE(IsOk(first));
  EXPECT_EQ(first->body, body);
  EXPECT_EQ(budget.held(), 600u);

  for (bool truncate : {false, true}) {
    Request next = req;
    next.truncate_body = truncate;
    next.max_body = truncate ? 500 : 0;  // within its own limit, past the budget
    auto refused = Do(QueryPool(), next);
    ASSERT_TRUE(IsOk(refused));
    EXPECT_EQ(refused->body_error, "answer bodies held at once larger than 1000 bytes");
    refused = Result<Response>(Response{});  // what it read is given back
    EXPECT_EQ(budget.held(), 600u);
  }

  first = Result<Response>(Response{});
  EXPECT_EQ(budget.held(), 0u);
  auto again = Do(QueryPool(), req);
  ASSERT_TRUE(IsOk(again));
  EXPECT_EQ(again->body_error, "");
  EXPECT_EQ(again->body, body);
}

}  // namespace
}  // namespace platform::http

namespace platform::http {
namespace {

// Many exchanges in flight on every loop at once, through both pools and
// the per-origin slots: every one ends with its own answer. Meant as well
// for the ThreadSanitizer pass.
TEST(DoConcurrency, ManyCoroutinesOnEveryLoop) {
  LoopbackPeer server([](const Received& r, int) { return Ok(r.body); });
  engine::Engine& engine = engine::Default();
  engine.Start();
  constexpr int kPerLoop = 300;
  std::vector<std::future<bool>> done;
  for (std::size_t loop = 0; loop < engine.size(); ++loop) {
    for (int i = 0; i < kPerLoop; ++i) {
      const std::string body = std::to_string(loop) + "/" + std::to_string(i);
      Pool& pool = i % 2 ? DeliveryPool() : QueryPool();
      done.push_back(engine::Spawn(
          engine.Executor(loop),
          [](Pool& pool, std::string url, std::string body) -> asio::awaitable<bool> {
            auto resp = co_await Fetch(pool, Post(url, body));
            co_return resp && resp->body == body;
          }(pool, server.Url("/c"), body)));
    }
  }
  int ok = 0;
  for (auto& f : done) {
    if (f.wait_for(60s) == std::future_status::ready && f.get()) ++ok;
  }
  EXPECT_EQ(ok, static_cast<int>(engine.size()) * kPerLoop);
}

}  // namespace
}  // namespace platform::http

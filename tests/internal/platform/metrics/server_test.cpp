// The metrics endpoint over real loopback sockets. The server's loop runs on
// the test thread: clients connect and write with blocking calls (the
// kernel completes both while the loop is idle) and read with coroutines on
// the same loop, every wait bounded.
#include "internal/platform/metrics/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <sys/resource.h>
#include <zlib.h>

#include "internal/platform/metrics/recorder.h"
#include "internal/platform/text/quote.h"
#include "tests/support/status.h"

using testsupport::IsOk;

namespace {

using namespace platform::metrics;
using platform::cron::RunResult;
// The kinds of job, as the service names them.
constexpr JobKind kLinks = 0;
constexpr JobKind kCallStats = 1;
using namespace std::chrono_literals;
using asio::ip::tcp;

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names as sent
  std::string body;

  // The header's value, or "absent".
  std::string Header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "absent" : it->second;
  }
};

// The data of a gzip stream, or "<bad gzip>".
std::string Gunzip(std::string_view in) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<bad gzip>";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END && z.avail_in == 0 ? out : "<bad gzip>";
}

// The whole answers at the front of `bytes`; a HEAD answer must be read
// with `head_only`, its Content-Length announcing a body that is not sent.
std::vector<Answer> ParseAnswers(std::string_view bytes, bool head_only = false) {
  std::vector<Answer> out;
  for (;;) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) return out;
    Answer a;
    std::string_view head = bytes.substr(0, end);
    size_t eol = head.find("\r\n");
    const std::string_view status_line = head.substr(0, eol);
    if (!status_line.starts_with("HTTP/1.1 ") || status_line.size() < 12) return out;
    a.status = std::stoi(std::string(status_line.substr(9, 3)));
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      const std::string_view field = head.substr(0, eol);
      const size_t colon = field.find(": ");
      a.headers[std::string(field.substr(0, colon))] = std::string(field.substr(colon + 2));
    }
    const size_t length = head_only ? 0 : std::stoul(a.Header("Content-Length"));
    if (bytes.size() < end + 4 + length) return out;
    a.body = bytes.substr(end + 4, length);
    out.push_back(std::move(a));
    bytes.remove_prefix(end + 4 + length);
  }
}

struct Read {
  std::string bytes;
  bool closed = false;     // the server closed (or reset) the connection
  bool timed_out = false;  // neither happened in time
};

class ServerTest : public testing::Test {
 protected:
  void Start(ServerOptions options = {}) {
    if (!options.exposition) options.exposition = [this] { return recorder_.Exposition(); };
    auto server = Listen(io_.get_executor(), "127.0.0.1:0", std::move(options));
    ASSERT_TRUE(IsOk(server));
    server_ = std::move(*server);
    port_ = server_->endpoint().port();
    ASSERT_NE(port_, 0);
  }

  tcp::socket Connect() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_));
    return s;
  }

  static void Send(tcp::socket& s, std::string_view bytes) { asio::write(s, asio::buffer(bytes)); }

  // Runs the loop until `done` holds; false when `limit` passed first.
  bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io_.run_one_for(10ms);
    }
    return true;
  }

  // Reads from `s` until `answers` whole answers came (0: until the server
  // closes), the server closes, or `limit` passes.
  Read ReadFrom(tcp::socket& s, size_t answers, std::chrono::milliseconds limit = 5s, bool head_only = false) {
    Read r;
    bool done = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          char buf[65536];
          while (answers == 0 || ParseAnswers(r.bytes, head_only).size() < answers) {
            asio::error_code ec;
            const size_t n =
                co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            if (ec) {
              r.closed = true;
              break;
            }
            r.bytes.append(buf, n);
          }
          done = true;
        },
        asio::detached);
    if (!RunUntil([&] { return done; }, limit)) {
      r.timed_out = true;
      s.close();
      RunUntil([&] { return done; }, 1s);
      r.closed = false;  // by us, not by the server
    }
    return r;
  }

  // One request on a fresh connection that the server closes after it.
  Answer Exchange(const std::string& request, bool head_only = false) {
    tcp::socket s = Connect();
    Send(s, request);
    const Read r = ReadFrom(s, 0, 5s, head_only);
    EXPECT_TRUE(r.closed);
    const auto answers = ParseAnswers(r.bytes, head_only);
    EXPECT_EQ(answers.size(), 1u) << r.bytes;
    return answers.empty() ? Answer{} : answers[0];
  }

  asio::io_context io_;  // outlives server_, declared first
  Recorder recorder_{"7.7.7", {"links", "callStats"}};
  std::unique_ptr<Server> server_;
  unsigned short port_ = 0;
};

TEST_F(ServerTest, AnswersByPathAndMethod) {
  recorder_.AddEntry(kLinks, "0", "trunk-a", EntryState::kScheduled);
  Start();
  struct Case {
    std::string request_line;
    int status;
    std::string type;
    std::string body_has;  // "" for none to check
  };
  const std::string exposition_type = "text/plain; version=0.0.4; charset=utf-8";
  const std::string plain = "text/plain; charset=utf-8";
  const Case cases[] = {
      {"GET /metrics HTTP/1.1", 200, exposition_type, "prom2kivo_build_info{version=\"7.7.7\"} 1\n"},
      {"GET /metrics?x=1 HTTP/1.1", 200, exposition_type,
       "prom2kivo_runs_total{entry=\"0\",kind=\"links\",name=\"trunk-a\",result=\"success\"} 0\n"},
      {"GET /-/healthy HTTP/1.1", 200, plain, "OK\n"},
      {"GET / HTTP/1.1", 404, plain, ""},
      {"GET /metrics/ HTTP/1.1", 404, plain, ""},
      {"GET /-/ready HTTP/1.1", 404, plain, ""},
      {"POST /metrics HTTP/1.1", 405, plain, ""},
      {"DELETE /-/healthy HTTP/1.1", 405, plain, ""},
      {"POST /other HTTP/1.1", 404, plain, ""},
      {"GET /metrics HTTP/1.0", 200, exposition_type, "# TYPE process_open_fds gauge\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_line);
    const Answer a = Exchange(c.request_line + "\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Content-Type"), c.type);
    EXPECT_EQ(a.Header("Connection"), "close");
    EXPECT_EQ(a.Header("Allow"), c.status == 405 ? "GET, HEAD" : "absent");
    EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
  }
}

TEST_F(ServerTest, HeadAnswersWithoutTheBody) {
  Start();
  tcp::socket s = Connect();
  Send(s, "HEAD /-/healthy HTTP/1.1\r\nConnection: close\r\n\r\n");
  const Read r = ReadFrom(s, 0);
  EXPECT_EQ(r.bytes.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(r.bytes.ends_with("Content-Length: 3\r\nConnection: close\r\n\r\n")) << r.bytes;
}

TEST_F(ServerTest, KeepsTheConnectionForFurtherRequests) {
  Entry* e = recorder_.AddEntry(kCallStats, "2", "site", EntryState::kScheduled);
  Start();
  tcp::socket s = Connect();
  Send(s, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  Read r = ReadFrom(s, 1);
  ASSERT_FALSE(r.closed);
  auto answers = ParseAnswers(r.bytes);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Header("Connection"), "keep-alive");
  const std::string series = R"(prom2kivo_runs_total{entry="2",kind="callStats",name="site",result="success"} )";
  EXPECT_NE(answers[0].body.find(series + "0\n"), std::string::npos);

  // Each scrape reads the counts afresh.
  RunStarted(e, 0);
  RunEnded(e, RunResult::kSuccess, 0.1, 1718000000);
  Send(s, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  r = ReadFrom(s, 1);
  answers = ParseAnswers(r.bytes);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_NE(answers[0].body.find(series + "1\n"), std::string::npos);

  // Two requests in one write are answered in order; the second asks to
  // close.
  Send(s, "GET /-/healthy HTTP/1.1\r\n\r\nGET /nothing HTTP/1.1\r\nConnection: close\r\n\r\n");
  r = ReadFrom(s, 0);
  EXPECT_TRUE(r.closed);
  answers = ParseAnswers(r.bytes);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[1].status, 404);
}

TEST_F(ServerTest, ConnectionFateFollowsVersionAndHeaders) {
  Start();
  struct Case {
    const char* name;
    std::string request;
    bool kept;
  };
  const Case cases[] = {
      {"1.1 keeps", "GET /-/healthy HTTP/1.1\r\n\r\n", true},
      {"1.1 close", "GET /-/healthy HTTP/1.1\r\nconnection: Close\r\n\r\n", false},
      {"1.1 close in a list", "GET /-/healthy HTTP/1.1\r\nConnection: foo, close\r\n\r\n", false},
      {"1.0 closes", "GET /-/healthy HTTP/1.0\r\n\r\n", false},
      {"1.0 keep-alive", "GET /-/healthy HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
      // A body is not read: the connection cannot be trusted after it.
      {"with a body", "POST /-/healthy HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", false},
      {"chunked", "GET /metrics HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      {"empty body", "GET /-/healthy HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s = Connect();
    Send(s, c.request);
    const Read r = ReadFrom(s, 1);
    const auto answers = ParseAnswers(r.bytes);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].headers.at("Connection"), c.kept ? "keep-alive" : "close");
    // The server's side of it: a kept connection stays open (nothing more
    // comes within 100 ms), a closed one ends.
    const Read after = ReadFrom(s, 0, c.kept ? 100ms : 5s);
    EXPECT_EQ(after.closed || !after.bytes.empty(), !c.kept);
    EXPECT_EQ(after.bytes, "");
  }
}

TEST_F(ServerTest, MalformedRequestsGetAnErrorAndTheConnectionEnds) {
  Start();
  struct Case {
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"garbage\r\n\r\n", 400},
      {"GET /metrics\r\n\r\n", 400},
      {"GET  /metrics HTTP/1.1\r\n\r\n", 400},
      {"GET metrics HTTP/1.1\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nno colon here\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n folded\r\n\r\n", 400},
      {"GET /metrics HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET /metrics HTTP/2.0\r\n\r\n", 505},
      {"GET /metrics FTP/1.0\r\n\r\n", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const Answer a = Exchange(c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.Header("Connection"), "close");
  }
}

TEST_F(ServerTest, RequestHeadAboveTheCapIsRefused) {
  ServerOptions options;
  options.max_request_bytes = 1024;
  Start(options);
  const auto request = [](size_t size) {
    std::string r = "GET /-/healthy HTTP/1.1\r\nConnection: close\r\nX-Pad: ";
    r += std::string(size - r.size() - 4, 'p');
    return r + "\r\n\r\n";
  };
  // A head of exactly the cap is read; one byte more is not.
  EXPECT_EQ(Exchange(request(1024)).status, 200);
  const Answer a = Exchange(request(1025));
  EXPECT_EQ(a.status, 431);
  EXPECT_EQ(a.Header("Connection"), "close");
  // An endless head is cut off at the cap, not read to its end.
  tcp::socket s = Connect();
  Send(s, "GET /metrics HTTP/1.1\r\n" + std::string(50000, 'x'));
  s.shutdown(tcp::socket::shutdown_send);
  const Read r = ReadFrom(s, 0);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n")) << r.bytes;
}

class TimeoutTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.head_timeout = 300ms;
    options.idle_timeout = 300ms;
    Start(options);
  }

  // How long the server takes to close `s`, at most 5 s.
  std::chrono::milliseconds TimeToClose(tcp::socket& s) {
    const auto start = std::chrono::steady_clock::now();
    const Read r = ReadFrom(s, 0);
    EXPECT_TRUE(r.closed);
    EXPECT_EQ(r.bytes, "");
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
};

TEST_F(TimeoutTest, IdleConnectionIsClosed) {
  tcp::socket s = Connect();
  EXPECT_LT(TimeToClose(s), 2s);
}

TEST_F(TimeoutTest, PartialRequestIsClosed) {
  tcp::socket s = Connect();
  Send(s, "GET /metrics HTTP/1.1\r\nHost:");
  EXPECT_LT(TimeToClose(s), 2s);
}

// A client that sends a byte now and then may not stretch the time limit:
// it covers the whole request, not each read.
TEST_F(TimeoutTest, TricklingClientIsClosed) {
  tcp::socket s = Connect();
  bool stop = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io_);
        for (int i = 0; i < 100 && !stop; ++i) {
          asio::error_code ec;
          co_await asio::async_write(s, asio::buffer("x", 1), asio::redirect_error(asio::use_awaitable, ec));
          if (ec) break;
          timer.expires_after(50ms);
          co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
      },
      asio::detached);
  const auto took = TimeToClose(s);
  stop = true;
  EXPECT_LT(took, 2s);
  RunUntil([] { return false; }, 100ms);  // lets the writer see the end
}

// The limit runs from the end of an answer: a client that scrapes in time
// keeps its connection.
TEST_F(TimeoutTest, TimerRestartsAfterEachAnswer) {
  tcp::socket s = Connect();
  for (int i = 0; i < 4; ++i) {
    RunUntil([] { return false; }, 150ms);
    Send(s, "GET /-/healthy HTTP/1.1\r\n\r\n");
    const Read r = ReadFrom(s, 1);
    ASSERT_FALSE(r.closed) << i;
  }
}

// A kept connection may idle longer than a request head may take, but not
// forever; a fresh one owes its head at once.
TEST_F(ServerTest, KeptConnectionIdlesUpToTheIdleLimit) {
  ServerOptions options;
  options.head_timeout = 200ms;
  options.idle_timeout = 800ms;
  Start(options);
  tcp::socket s = Connect();
  Send(s, "GET /-/healthy HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ParseAnswers(ReadFrom(s, 1).bytes).size(), 1u);
  RunUntil([] { return false; }, 400ms);  // past the head limit, within the idle one
  Send(s, "GET /-/healthy HTTP/1.1\r\n\r\n");
  const Read again = ReadFrom(s, 1);
  ASSERT_FALSE(again.closed);
  EXPECT_EQ(ParseAnswers(again.bytes).size(), 1u);
  const auto start = std::chrono::steady_clock::now();
  const Read idle = ReadFrom(s, 0);
  EXPECT_TRUE(idle.closed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 700ms);

  tcp::socket fresh = Connect();
  const auto fresh_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ReadFrom(fresh, 0).closed);
  EXPECT_LT(std::chrono::steady_clock::now() - fresh_start, 700ms);
}

// After an error answer the server stops sending but reads what the client
// still sends, so that closing does not reset the connection under the
// answer; it closes for good at the read limit.
TEST_F(TimeoutTest, LingerAfterAnErrorIsBounded) {
  tcp::socket s = Connect();
  Send(s, "garbage\r\n\r\nmore bytes after it");
  const Read r = ReadFrom(s, 0);  // up to the end of the server's sending
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 400 Bad Request\r\n")) << r.bytes;
  // Still read: more bytes are taken without complaint.
  const auto send_twice = [&] {
    asio::error_code ec;
    asio::write(s, asio::buffer("x", 1), ec);
    RunUntil([] { return false; }, 50ms);
    if (!ec) asio::write(s, asio::buffer("y", 1), ec);
    RunUntil([] { return false; }, 50ms);
    return ec;
  };
  EXPECT_EQ(send_twice(), asio::error_code());
  // Past the limit the socket is gone: the first byte is answered with a
  // reset, the second write fails.
  RunUntil([] { return false; }, 600ms);
  const asio::error_code ec = send_twice();
  EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset) << ec.message();
}

// A client that floods after an error answer is read only so far (1 MiB),
// then cut off, well before the 2-second linger would end.
TEST_F(ServerTest, LingerReadsOnlySoMuch) {
  Start();
  tcp::socket s = Connect();
  Send(s, "garbage\r\n\r\n");
  ASSERT_TRUE(ReadFrom(s, 0).closed);
  const std::string flood(8 << 20, 'f');
  bool done = false;
  asio::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(flood), asio::redirect_error(asio::use_awaitable, ec));
        done = true;
      },
      asio::detached);
  ASSERT_TRUE(RunUntil([&] { return done; }, 5s));
  EXPECT_TRUE(ec == asio::error::broken_pipe || ec == asio::error::connection_reset) << ec.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

// A client that never reads a large answer holds its connection no longer
// than the write limit.
TEST_F(ServerTest, ClientThatDoesNotReadIsCutOff) {
  constexpr size_t kBody = 64 << 20;  // far more than the sockets buffer
  ServerOptions options;
  options.write_timeout = 300ms;
  options.exposition = [] { return std::string(kBody, 'x'); };
  Start(options);
  tcp::socket s = Connect();
  Send(s, "GET /metrics HTTP/1.1\r\n\r\n");
  RunUntil([] { return false; }, 1s);
  // Had the server still been writing, this would read the whole answer and
  // then wait on the kept connection.
  const Read r = ReadFrom(s, 0);
  EXPECT_TRUE(r.closed);
  EXPECT_TRUE(r.bytes.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_LT(r.bytes.size(), kBody);
}

// A full table makes room by closing the connection that has waited longest
// for a request; a kept connection waits from the end of its last answer.
TEST_F(ServerTest, AFullTableClosesTheLongestWaitingConnection) {
  ServerOptions options;
  options.max_connections = 3;
  Start(options);
  tcp::socket oldest = Connect();
  RunUntil([] { return false; }, 50ms);
  tcp::socket trickling = Connect();
  Send(trickling, "GET /-/healthy HTTP/1.1\r\n");
  RunUntil([] { return false; }, 50ms);
  tcp::socket kept = Connect();
  Send(kept, "GET /-/healthy HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ParseAnswers(ReadFrom(kept, 1).bytes).size(), 1u);

  tcp::socket scraper = Connect();
  Send(scraper, "GET /-/healthy HTTP/1.1\r\nConnection: close\r\n\r\n");
  const auto answers = ParseAnswers(ReadFrom(scraper, 0).bytes);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 200);

  const Read closed = ReadFrom(oldest, 0, 2s);
  EXPECT_TRUE(closed.closed);
  EXPECT_EQ(closed.bytes, "");
  Send(trickling, "\r\n");
  EXPECT_EQ(ParseAnswers(ReadFrom(trickling, 1).bytes).size(), 1u);
  Send(kept, "GET /-/healthy HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ParseAnswers(ReadFrom(kept, 1).bytes).size(), 1u);
}

// Only when every connection is busy sending an answer is a new one
// refused; a slot is free again once one of them ends.
TEST_F(ServerTest, ConnectionsAboveTheCapAreRefusedWhenAllAreBusy) {
  ServerOptions options;
  options.max_connections = 2;
  options.exposition = [] { return std::string(32 << 20, 'x'); };  // far more than the socket buffers
  Start(options);
  std::vector<tcp::socket> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(Connect());
    Send(held.back(), "GET /metrics HTTP/1.1\r\n\r\n");  // and never read
  }
  RunUntil([] { return false; }, 200ms);
  tcp::socket third = Connect();
  const Read refused = ReadFrom(third, 0);
  EXPECT_TRUE(refused.closed);
  const auto answers = ParseAnswers(refused.bytes);
  ASSERT_EQ(answers.size(), 1u) << refused.bytes;
  EXPECT_EQ(answers[0].status, 503);
  EXPECT_EQ(answers[0].body, "too many connections\n");

  held[0].close();
  int status = 0;
  for (int attempt = 0; attempt < 50 && status != 200; ++attempt) {
    RunUntil([] { return false; }, 20ms);
    tcp::socket s = Connect();
    Send(s, "GET /-/healthy HTTP/1.1\r\nConnection: close\r\n\r\n");
    const auto got = ParseAnswers(ReadFrom(s, 0).bytes);
    status = got.empty() ? 0 : got[0].status;
  }
  EXPECT_EQ(status, 200);
}

// A thousand connections that send nothing or trickle a head do not keep a
// scrape out, whether the table holds them all or must make room.
TEST_F(ServerTest, AScrapeIsAnsweredAmongAThousandIdleAndTricklingConnections) {
  constexpr int kAbusers = 1000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < 2 * kAbusers + 100) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * kAbusers + 100);
    setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 2 * kAbusers + 100) GTEST_SKIP() << "needs " << 2 * kAbusers + 100 << " descriptors";
  }
  for (const size_t cap : {size_t{1024}, size_t{100}}) {
    SCOPED_TRACE(cap);
    ServerOptions options;
    options.max_connections = cap;
    Start(options);
    std::vector<tcp::socket> abusers;
    for (int i = 0; i < kAbusers; ++i) {
      abusers.push_back(Connect());
      if (i % 2 == 1) Send(abusers.back(), "GET /metrics HTTP/1.1\r\nX-Slow: ");
      if (i % 100 == 99) RunUntil([] { return false; }, 10ms);  // let the server accept them
    }
    RunUntil([] { return false; }, 200ms);
    const auto start = std::chrono::steady_clock::now();
    tcp::socket scraper = Connect();
    Send(scraper, "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
    const auto answers = ParseAnswers(ReadFrom(scraper, 0, 5s).bytes);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 200);
    RecordProperty("scrape_ms_cap_" + std::to_string(cap), static_cast<int>(took.count()));
    std::printf("scrape among %d abusers, table of %zu: %lld ms\n", kAbusers, cap,
                static_cast<long long>(took.count()));
    server_.reset();
    for (auto& a : abusers) a.close();
    RunUntil([] { return false; }, 100ms);
    io_.restart();  // the loop ran out of work with the server gone
  }
}

// Scrapes that arrive together get one rendering. Answers that a client
// does not read hold at most two renderings: a third cuts off those still
// sending the first.
TEST_F(ServerTest, ScrapesShareARenderingAndNonReadersAreBounded) {
  constexpr size_t kBody = 16 << 20;  // far more than the socket buffers
  int renders = 0;
  ServerOptions options;
  options.share_window = 300ms;
  options.exposition = [&] {
    ++renders;
    return std::string(kBody, static_cast<char>('a' + renders));
  };
  Start(options);
  const std::string scrape = "GET /metrics HTTP/1.1\r\n\r\n";
  std::vector<tcp::socket> first;
  for (int i = 0; i < 8; ++i) {
    first.push_back(Connect());
    Send(first.back(), scrape);
  }
  RunUntil([] { return false; }, 100ms);
  EXPECT_EQ(renders, 1);

  RunUntil([] { return false; }, 300ms);
  tcp::socket second = Connect();
  Send(second, scrape);
  RunUntil([&] { return renders == 2; }, 1s);
  RunUntil([] { return false; }, 400ms);
  EXPECT_EQ(renders, 2);

  tcp::socket third = Connect();
  Send(third, scrape);
  RunUntil([&] { return renders == 3; }, 1s);
  EXPECT_EQ(renders, 3);
  for (auto& s : first) {
    const Read r = ReadFrom(s, 0);
    EXPECT_TRUE(r.closed);
    EXPECT_LT(r.bytes.size(), kBody);
  }
  // The second rendering's reader is not cut off and gets all of it.
  const Read whole = ReadFrom(second, 1, 10s);
  EXPECT_FALSE(whole.closed);
  const auto answers = ParseAnswers(whole.bytes);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, std::string(kBody, 'c'));
}

TEST_F(ServerTest, MetricsAreGzippedWhenTheClientAsks) {
  Start();
  struct Case {
    std::string accept;
    bool gzip;
  };
  const Case cases[] = {
      {"", false},
      {"Accept-Encoding: gzip\r\n", true},
      {"Accept-Encoding: GZip\r\n", true},
      {"Accept-Encoding: br, gzip;q=0.5\r\n", true},
      {"Accept-Encoding: x-gzip\r\n", true},
      {"Accept-Encoding: *\r\n", true},
      {"Accept-Encoding: gzip;q=0\r\n", false},
      {"Accept-Encoding: gzip; q=0.000, identity\r\n", false},
      {"Accept-Encoding: gzip;q=0, *\r\n", false},
      {"Accept-Encoding: identity\r\n", false},
      {"Accept-Encoding: gzipped, deflate\r\n", false},
      {"Accept-Encoding: deflate\r\nAccept-Encoding: gzip\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.accept);
    const Answer a = Exchange("GET /metrics HTTP/1.1\r\n" + c.accept + "Connection: close\r\n\r\n");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Encoding"), c.gzip ? "gzip" : "absent");
    EXPECT_EQ(a.Header("Vary"), "Accept-Encoding");
    const std::string body = c.gzip ? Gunzip(a.body) : a.body;
    EXPECT_NE(body.find("prom2kivo_build_info{version=\"7.7.7\"} 1\n"), std::string::npos) << body;
  }
  const Answer healthy = Exchange("GET /-/healthy HTTP/1.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(healthy.Header("Content-Encoding"), "absent");
  EXPECT_EQ(healthy.body, "OK\n");
}

// A large exposition survives the round trip and shrinks.
TEST_F(ServerTest, LargeExpositionIsGzippedWhole) {
  std::string text;
  for (int i = 0; i < 200000; ++i) {
    text += "prom2kivo_runs_total{entry=\"" + std::to_string(i) + "\",kind=\"links\",result=\"success\"} 0\n";
  }
  ServerOptions options;
  options.exposition = [&] { return text; };
  Start(options);
  const Answer a = Exchange("GET /metrics HTTP/1.1\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(a.Header("Content-Encoding"), "gzip");
  EXPECT_LT(a.body.size(), text.size() / 5);
  EXPECT_TRUE(Gunzip(a.body) == text);
}

TEST_F(ServerTest, DestroyingTheServerClosesListenerAndConnections) {
  Start();
  tcp::socket s = Connect();
  Send(s, "GET /-/healthy HTTP/1.1\r\n\r\n");
  ASSERT_EQ(ParseAnswers(ReadFrom(s, 1).bytes).size(), 1u);

  server_.reset();
  const Read r = ReadFrom(s, 0);
  EXPECT_TRUE(r.closed);
  EXPECT_FALSE(r.timed_out);
  tcp::socket again(io_);
  asio::error_code ec;
  again.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ec);
  EXPECT_EQ(ec, asio::error::connection_refused);
  // Nothing of the server is left waiting on the loop: it runs out of work.
  io_.restart();
  io_.run_for(2s);
  EXPECT_TRUE(io_.stopped());
}

TEST(Listen, TakenPortIsReportedWithTheAddress) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  const auto server = Listen(io.get_executor(), address);
  ASSERT_FALSE(server.has_value());
  EXPECT_EQ(server.error().text, "cannot listen on \"" + address + "\": Address already in use");
}

TEST(Listen, UnusableAddressIsReportedWithTheCause) {
  struct Case {
    std::string address;
    std::string cause;
  };
  const Case cases[] = {
      {"", "missing port; want HOST:PORT or [V6]:PORT"},
      {"127.0.0.1", "missing port; want HOST:PORT or [V6]:PORT"},
      {"127.0.0.1:", "missing port; want HOST:PORT or [V6]:PORT"},
      {"[]:9464", "missing host; want HOST:PORT or [V6]:PORT"},
      {"127.0.0.1:65536", "bad port \"65536\""},
      {"127.0.0.1:http", "bad port \"http\""},
      {"127.0.0.1:-1", "bad port \"-1\""},
      {"127.0.0.1:+80", "bad port \"+80\""},
      {"::1:9464", "an IPv6 address must be in brackets: [V6]:PORT"},
      {"[::1:9464", "missing ] after the IPv6 address"},
      {"[::1]9464", "missing port; want HOST:PORT or [V6]:PORT"},
      {"[::1]", "missing port; want HOST:PORT or [V6]:PORT"},
      {"[127.0.0.1]:9464", "bad IPv6 address \"127.0.0.1\""},
      // A line break in the variable stays visible, on one line.
      {"127.0.0.1:94\n64", "bad port \"94\\n64\""},
  };
  asio::io_context io;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const auto server = Listen(io.get_executor(), c.address);
    ASSERT_FALSE(server.has_value());
    EXPECT_EQ(server.error().text, "cannot listen on " + platform::text::Quote(c.address) + ": " + c.cause);
  }
}

// ":PORT" listens on every interface; the address as text shows the port
// the system chose.
TEST(Listen, NoHostMeansEveryInterface) {
  asio::io_context io;
  const auto server = Listen(io.get_executor(), ":0");
  ASSERT_TRUE(IsOk(server));
  const tcp::endpoint bound = (*server)->endpoint();
  EXPECT_TRUE(bound.address().is_unspecified()) << bound.address().to_string();
  EXPECT_NE(bound.port(), 0);
  const std::string port = std::to_string(bound.port());
  EXPECT_TRUE((*server)->address() == "[::]:" + port || (*server)->address() == "0.0.0.0:" + port)
      << (*server)->address();
  tcp::socket s(io);
  asio::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), bound.port()), ec);
  EXPECT_EQ(ec, asio::error_code()) << "IPv4 loopback: " << ec.message();

  const auto v4 = Listen(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(IsOk(v4));
  EXPECT_EQ((*v4)->address(), "127.0.0.1:" + std::to_string((*v4)->endpoint().port()));
}

TEST(Listen, AcceptsNamesAndIpv6) {
  asio::io_context io;
  const auto by_name = Listen(io.get_executor(), "localhost:0");
  ASSERT_TRUE(IsOk(by_name));
  EXPECT_TRUE((*by_name)->endpoint().address().is_loopback());
  EXPECT_NE((*by_name)->endpoint().port(), 0);

  const auto v6 = Listen(io.get_executor(), "[::1]:0");
  if (!v6.has_value()) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error().text;
  EXPECT_EQ((*v6)->endpoint().address(), asio::ip::address_v6::loopback());
}

}  // namespace

// Pages made on a loop of their own: a page that takes long holds up no
// scrape, a request beyond the pending cap is answered 503 at once, and
// only GET and HEAD reach the page.
TEST_F(ServerTest, PagesAreMadeOffTheLoopAndBounded) {
  asio::io_context pages;
  auto work = asio::make_work_guard(pages);
  std::thread page_thread([&pages] { pages.run(); });
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> queries;
  ServerOptions options;
  options.page_executor = pages.get_executor();
  options.max_pages_pending = 1;
  options.pages.push_back({"/page", [&](std::string_view query) {
                             std::unique_lock lock(mu);
                             queries.emplace_back(query);
                             // Held until the test lets it go, at most 10 s.
                             cv.wait_for(lock, 10s, [&] { return release; });
                             PageAnswer a;
                             a.type = "text/html; charset=utf-8";
                             a.body = "<p>page</p>";
                             a.headers.emplace_back("Content-Security-Policy", "default-src 'none'");
                             return a;
                           }});
  Start(std::move(options));

  tcp::socket held = Connect();
  Send(held, "GET /page?state=failing&offset=2 HTTP/1.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(RunUntil([&] {
    std::lock_guard lock(mu);
    return !queries.empty();
  }));
  // While that page is made: a scrape is answered, and a second page is not
  // queued behind the first.
  const Answer scrape = Exchange("GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(scrape.status, 200);
  const Answer busy = Exchange("GET /page HTTP/1.1\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.Header("Retry-After"), "1");
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  const Read r = ReadFrom(held, 0);
  const auto answers = ParseAnswers(r.bytes);
  ASSERT_EQ(answers.size(), 1u) << r.bytes;
  EXPECT_EQ(answers[0].status, 200);
  EXPECT_EQ(answers[0].Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(answers[0].Header("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(answers[0].body, "<p>page</p>");

  const Answer head = Exchange("HEAD /page HTTP/1.1\r\nConnection: close\r\n\r\n", true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Header("Content-Length"), "11");
  EXPECT_EQ(head.body, "");
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    const Answer refused = Exchange(std::string(method) + " /page HTTP/1.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(refused.status, 405);
    EXPECT_EQ(refused.Header("Allow"), "GET, HEAD");
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(queries, (std::vector<std::string>{"state=failing&offset=2", ""}));
  }
  work.reset();
  page_thread.join();
}

// The small HTTP layer under both the query step and the export delivery,
// built on libcurl's multi interface and run on the engine's event loops
// (engine.h, multi.h). Two process-wide pools keep connections for reuse:
// the query pool (HTTP/1.1) and the delivery pool (HTTP/2 by ALPN over TLS,
// one connection shared by concurrent deliveries). Proxy settings
// (HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy, NO_PROXY/no_proxy;
// loopback never proxied) and trusted certificates (SSL_CERT_FILE,
// SSL_CERT_DIR or the system lists) are read once per process, by the first
// request that needs them. libcurl's global set-up (and with it OpenSSL's)
// runs with the first request, or earlier from GlobalInit (global_init.h).
// Failed exchanges are framed by ErrorFrame (error_frame.h).
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error/result.h"
#include "internal/platform/http/body_budget.h"
#include "internal/platform/http/error_frame.h"  // IWYU pragma: export
#include "internal/platform/http/global_init.h"  // IWYU pragma: export
#include "internal/platform/http/pool.h"

namespace platform::http {

// Queries in flight to one Prometheus from the whole service, shared
// evenly by the event loops (one per usable core, as an engine has by
// default).
// Each query in flight holds a connection of its own (HTTP/1.1), so this
// is what one server sees at once, whatever the number of cores. A
// per-loop bound alone grew with the cores: 64 a loop on 15 cores is 960
// connections to one Prometheus, which by default accepts 512
// (--web.max-connections) and leaves the rest unanswered until the runs'
// deadlines.
inline constexpr std::size_t kQueriesInFlightPerOrigin = 128;
// Each loop's share is at least this, so that a loop of a many-core host
// still runs its entries side by side.
inline constexpr std::size_t kLeastQueriesInFlightPerOriginAndLoop = 4;
// QueryPool's per-loop bound with `loops` loops: kQueriesInFlightPerOrigin
// over the loops, rounded up, and at least
// kLeastQueriesInFlightPerOriginAndLoop (64 with 2 loops, 9 with 15).
std::size_t QueriesInFlightPerOriginAndLoop(std::size_t loops);

// Connections for Prometheus queries: HTTP/1.1, connect 30 s, keep-alive
// 30 s, redirects up to 10, idle connections kept and closed after 90 s
// (longer where the schedules use an origin less often: idle_age.h).
Pool& QueryPool();
// Connections for deliveries: HTTP/2 where TLS ALPN agrees, connect 30 s,
// keep-alive 30 s, idle connections closed after 90 s (or longer, as for
// queries), redirects up to 10. Both pools share each origin's slots out
// by sender, deliveries by path as well (slot_share.h).
Pool& DeliveryPool();

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";  // sent as written; must be an HTTP token
  std::string url;             // absolute http or https URL
  std::vector<Header> headers;
  std::string body;
  // true: body is sent (with Content-Length) even for GET. A body is always
  // sent for POST, PUT and PATCH (Content-Length: 0 when empty), and for any
  // method when it is not empty.
  bool send_body = false;
  // Overall limit of the exchange (connect, redirects, request, answer and
  // body, and the waits for a slot); zero means none.
  std::chrono::milliseconds timeout{0};
  // The cause, inside ErrorFrame's frame, when `timeout` ends the exchange
  // before an answer: the caller names its limit ("timed out after 30s
  // (...)"). Empty: "timeout exceeded" before a request is sent, libcurl's
  // own words once one is under way.
  std::string timeout_cause;
  // The run deadline: the request fails with the deadline error when it
  // starts after it or is still under way when it passes.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Most bytes of the answer's body kept, after content decoding; zero
  // means no limit. Past it the exchange stops with the cause
  // "body larger than <n> bytes" in Response::body_error (and keeps no
  // body), unless `truncate_body`, where the rest is read, counted in
  // Response::body_dropped and thrown away. Without `truncate_body`, an
  // answer whose Content-Length (not content-encoded) is past it stops so
  // before any of its body is read.
  std::size_t max_body = 0;
  bool truncate_body = false;
  // When set, the bytes of the body kept count against this budget, shared
  // with other exchanges, for as long as the Response holds them. An
  // exchange that would take the budget past its limit stops with the
  // cause "answer bodies held at once larger than <limit> bytes" in
  // Response::body_error (whatever `truncate_body` says); one that would
  // take its sender's part past the budget's per_sender, with "answer
  // bodies of one sender held at once larger than <per_sender> bytes". A
  // body stopped so gives its bytes back at once.
  BodyBudget* body_budget = nullptr;
  // Who sends it (the caller's unit of work; 0: nobody in particular). In
  // a pool that shares its slots, the requests of one sender together hold
  // at most that sender's share of each origin's slots on a loop (see
  // slot_share.h).
  std::uint64_t sender = 0;
  // When set, asked right before each request goes out (after its slot,
  // on every hop): when it says no, nothing is sent and the exchange fails
  // with the cause "not sent: its sender may no longer send" and the kind
  // Error::Kind::kWithheld. Called on the loop; must be quick.
  std::function<bool()> may_send;
};

struct Response {
  long status = 0;
  // "404 Not Found": over HTTP/1.1 the status line without the protocol
  // version (so the server's own reason phrase, or only the code where it
  // sends none); over HTTP/2 the code and the standard reason phrase.
  std::string status_text;
  std::string body;  // decoded when the answer was gzip-encoded
  // Empty when the body was read to its end; otherwise the cause that cut
  // it short ("context deadline exceeded" for the run deadline), for a
  // caller that must not accept a partial body.
  std::string body_error;
  // Bytes of the body past Request::max_body that were read and dropped.
  std::uint64_t body_dropped = 0;
  // The body's share of Request::body_budget, given back with the Response.
  BodyBudget::Lease body_lease;
};

// Sends `req` through `pool` on the calling coroutine's loop, following
// redirects (at most 10 requests in all; 301/302/303 turn into a GET
// without body, 307/308 repeat method and body; headers go along,
// Authorization only while scheme and port stay the same and the host is
// the same or a subdomain, and no credentials at all once a redirect went
// from https to http; a Referer without user information is added, none
// from https to http). User information in the URL is sent as basic
// authorization unless the request carries its own Authorization header.
//
// Returns the final answer whatever its status. An error in reading the
// body after the answer arrived is not reported as a failure: the part read
// is the body and Response::body_error says why it stopped. When no answer
// is obtained, fails with the frame of ErrorFrame below, the cause being
// e.g. "stopped after 10 redirects", "context deadline exceeded" or
// "socket: too many open files". A method that is not a token, a header
// with a line break or NUL in it, or a URL that does not parse fails before
// anything is sent. An empty method means GET. The request carries, besides
// `headers`, Accept-Encoding gzip and User-Agent "prom2kivo" (unless
// `headers` has its own); libcurl's own defaults (Accept, Expect, a form
// Content-Type) are not sent. Must run on an engine loop.
[[nodiscard]] asio::awaitable<Result<Response>> Fetch(Pool& pool, Request req);

// Fetch on a loop of the process-wide engine, blocking the calling thread
// until it is over. For tests only (the service never calls it); never from
// a loop thread.
[[nodiscard]] Result<Response> Do(Pool& pool, const Request& req);

// How the query step and the delivery send their requests, handed to them
// by whoever builds the runs: the service wraps Fetch to count exchanges,
// a test or a tool (the checker's dry run) brings its own.
class Transport {
 public:
  virtual ~Transport() = default;
  [[nodiscard]] virtual asio::awaitable<Result<Response>> Send(Pool& pool, Request req) = 0;
};

// The transport that sends with Fetch. Stateless and thread-safe; the
// service's main makes the one it hands out.
class FetchTransport final : public Transport {
 public:
  [[nodiscard]] asio::awaitable<Result<Response>> Send(Pool& pool, Request req) override;
};

// A FetchTransport that lives as long as the process, for tests, benchmarks
// and tools; the service does not use it.
Transport& CurrentTransport();

// Closes every idle connection of `pool` on every loop of the process-wide
// engine; loops with transfers in flight keep theirs. Blocks until done.
// For tests and benchmarks only.
void CloseIdleConnections(Pool& pool);

}  // namespace platform::http

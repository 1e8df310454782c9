// The small HTTP layer under both the query step and the export delivery,
// built on libcurl. Two process-wide pools keep connections for reuse: the
// query pool (HTTP/1.1) and the delivery pool (HTTP/2 by ALPN over TLS).
// Proxy settings (HTTP_PROXY/http_proxy, HTTPS_PROXY/https_proxy,
// NO_PROXY/no_proxy; loopback never proxied) and trusted certificates
// (SSL_CERT_FILE, SSL_CERT_DIR or the system lists) are read once per
// process, by the first request that needs them. Everything here is
// thread-safe. curl_global_init must have run before the first request
// (GlobalInit below, called from main and from test mains).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/error/result.h"

namespace platform::http {

class Pool;  // opaque, process-wide, thread-safe

// Connections for Prometheus queries: HTTP/1.1, connect 30 s, keep-alive
// 30 s, redirects up to 10, idle connections kept (2 per host).
Pool& QueryPool();
// Connections for deliveries: HTTP/2 where TLS ALPN agrees, connect 30 s,
// keep-alive 30 s, idle connections closed after 90 s, at most 100 idle in
// all and 2 per host, redirects up to 10.
Pool& DeliveryPool();

// Calls curl_global_init once; safe to call more than once.
void GlobalInit();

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
  // body); zero means none.
  std::chrono::milliseconds timeout{0};
  // The run deadline: the request fails with the deadline error when it
  // starts after it or is still under way when it passes.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct Response {
  long status = 0;
  // "404 Not Found": over HTTP/1.1 the status line without the protocol
  // version (so the server's own reason phrase, or only the code where it
  // sends none); over HTTP/2 the code and the standard reason phrase.
  std::string status_text;
  std::string body;  // decoded when the answer was gzip-encoded
  std::vector<Header> headers;
  // Empty when the body was read to its end; otherwise the cause that cut
  // it short ("context deadline exceeded" for the run deadline), for a
  // caller that must not accept a partial body.
  std::string body_error;
};

// Sends `req` through `pool`, following redirects (at most 10 requests in
// all; 301/302/303 turn into a GET without body, 307/308 repeat method and
// body; headers go along, Authorization only to the same host or a
// subdomain; a Referer without user information is added, none from https
// to http). User information in the URL is sent as basic authorization
// unless the request carries its own Authorization header.
//
// Returns the final answer whatever its status. An error in reading the
// body after the answer arrived is not reported: the part read is the body.
// When no answer is obtained, fails with the text
//   <Method> "<url>": <cause>
// where <Method> has only its first letter in capitals ("Post"), the URL is
// the one of the failing request with any password shown as ***, and the
// cause is e.g. "stopped after 10 redirects" or "context deadline exceeded".
// A method that is not a token, a header with a line break or NUL in it, or
// a URL that does not parse fails before anything is sent. An empty method
// means GET. The request carries, besides `headers`, Accept-Encoding gzip
// and User-Agent "prom2kivo" (unless `headers` has its own); libcurl's own
// defaults (Accept, Expect, a form Content-Type) are not sent.
[[nodiscard]] Result<Response> Do(Pool& pool, const Request& req);

// `url` with the password of its user information replaced by "***", or
// only its scheme and host when it does not parse (DisplayUrl in url.h).
std::string RedactUrl(const std::string& url);

// Closes every idle connection of `pool` (a connection in use is not
// touched). Thread-safe.
void CloseIdleConnections(Pool& pool);

}  // namespace platform::http

// The metrics endpoint: a small HTTP/1.1 server on the caller's event loop.
//
//   GET /metrics     200, the exposition text (format 0.0.4)
//   GET /-/healthy   200, "OK\n"
//   GET <page path>  what the caller's page function makes (ServerOptions::pages)
//   other paths      404
//   other methods    405 (HEAD is answered as GET without the body)
//
// /metrics is gzip-compressed for a client whose Accept-Encoding asks for
// it. Scrapes that arrive together share one rendering of the exposition
// (and one compressed copy): a rendering younger than share_window that an
// answer still holds is served again rather than made anew.
//
// Connections are kept alive between requests. A request head must arrive
// whole within head_timeout of the accept (or of its first byte on a kept
// connection, which may idle idle_timeout before it), and an answer must be
// taken within write_timeout; a request head has a size cap. At most
// max_connections are open at once: when one more arrives, the connection
// that has waited longest for a request is closed to make room, and only
// when every connection is busy answering is the new one answered 503 and
// closed. The bytes held for clients that do not read are bounded: when a
// new rendering is made, answers still sending one older than the previous
// rendering are cut off, so at most two renderings are held at a time. A
// request with a body is answered and its connection closed.
//
// The server starts no thread: it runs as coroutines on the executor given
// to Listen, which must run on one thread at a time (an io_context run by one
// thread, or a strand). Building the /metrics body runs on that executor;
// pages are made on ServerOptions::page_executor when one is given, and
// their connections keep the same limits and timeouts (the write timeout
// counts from the page's making on).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "internal/platform/error/result.h"

namespace platform::metrics {

// A page's answer, as the caller's page function makes it.
struct PageAnswer {
  std::string status = "200 OK";  // the status line's code and reason
  std::string type;               // Content-Type
  std::string body;
  // Sent after Content-Type, each as "name: value"; the caller's own texts,
  // without line breaks.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A path the server answers with a caller's page: GET and HEAD only (others
// get 405 with Allow), the request's query (what follows "?", as sent)
// handed to `make`. `make` may be called on several threads at once.
struct PageRoute {
  std::string path;
  std::function<PageAnswer(std::string_view query)> make;
};

struct ServerOptions {
  // Open connections; beyond it the longest-waiting idle one is closed.
  // Each costs a descriptor and a few KB.
  size_t max_connections = 1024;
  // Request line and headers; a scrape sends a few hundred bytes.
  size_t max_request_bytes = 8192;
  // From the accept, or from the first byte of a further request on a kept
  // connection, to the end of the request head: a scraper sends its head at
  // once, so a client that has not within a few seconds is cut off.
  std::chrono::milliseconds head_timeout = std::chrono::seconds(5);
  // From the end of an answer to the first byte of the next request.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
  // For the whole answer to be taken by the client.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Scrapes within this long of a rendering share it.
  std::chrono::milliseconds share_window = std::chrono::seconds(1);
  // Makes the /metrics body (a Recorder's Exposition); an empty body when
  // not set.
  std::function<std::string()> exposition;
  // Pages besides /metrics, by exact path.
  std::vector<PageRoute> pages;
  // Where pages are made: a caller's page may read much (every entry of a
  // large configuration), and a burst of them must hold up neither scrapes
  // nor anything else on the server's executor. Empty: on the server's
  // executor.
  asio::any_io_executor page_executor;
  // Page requests in the making or waiting for it; one more is answered 503
  // at once, since a client that asks faster than pages are made only
  // queues up work and memory.
  size_t max_pages_pending = 8;
};

// The listening endpoint. Destroying it closes the listener and every open
// connection; destroy it on its executor's thread, or after the loop has
// stopped and before the loop itself is destroyed.
class Server {
 public:
  struct State;  // shared with the server's coroutines
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, with the port the system chose when 0 was asked for.
  asio::ip::tcp::endpoint endpoint() const;
  // The same as text: "127.0.0.1:9464", "[::]:9464".
  std::string address() const;

 private:
  friend Result<std::unique_ptr<Server>> Listen(asio::any_io_executor, std::string_view, ServerOptions);
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// `address` split into its host and port texts, as "HOST:PORT", ":PORT"
// (every interface) or "[V6]:PORT" give them. Returns the parts, or the
// cause of refusal (the text after "cannot listen on %q: "). Pure.
struct ListenAddress {
  std::string host;  // without brackets; empty for every interface
  unsigned short port = 0;
  bool bracketed = false;
};
[[nodiscard]] Result<ListenAddress> ParseListenAddress(std::string_view address);

// Binds and listens on `address` ("HOST:PORT", ":PORT" or "[V6]:PORT"; HOST
// an IPv4 address, a name resolved now, or in brackets an IPv6 address; no
// HOST listens on every interface, IPv6 and IPv4 where the host has IPv6;
// port 0 asks for any free port), then serves on `ex`. Returns the server, or an
// error such as
//   cannot listen on "127.0.0.1:80": Permission denied
// that names the address and the cause.
[[nodiscard]] Result<std::unique_ptr<Server>> Listen(asio::any_io_executor ex, std::string_view address,
                                                     ServerOptions options = {});

}  // namespace platform::metrics

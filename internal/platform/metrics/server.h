// The metrics endpoint: a small HTTP/1.1 server on the caller's event loop.
//
//   GET /metrics     200, the exposition text (format 0.0.4)
//   GET /-/healthy   200, "OK\n"
//   other paths      404
//   other methods    405 (HEAD is answered as GET without the body)
//
// Connections are kept alive between requests. Each connection has a time
// limit to deliver a whole request (the idle wait before it included) and
// to take the answer; a request head has a size cap; at most
// max_connections are served at once and one more is answered 503 and
// closed. A request with a body is answered and its connection closed.
//
// The server starts no thread: it runs as coroutines on the executor given
// to Listen, which must run on one thread at a time (an io_context run by one
// thread, or a strand). Building the /metrics body runs on that executor.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/ip/tcp.hpp>

#include "internal/platform/error/result.h"

namespace platform::metrics {

struct ServerOptions {
  // One slot per connection; a slow or idle client holds its slot at most
  // read_timeout.
  size_t max_connections = 64;
  // Request line and headers; a scrape sends a few hundred bytes.
  size_t max_request_bytes = 8192;
  // From the end of the previous answer (or the accept) to the end of the
  // next request head.
  std::chrono::milliseconds read_timeout = std::chrono::seconds(30);
  // For the whole answer to be taken by the client.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  // Makes the /metrics body; the process-wide Exposition() when empty.
  std::function<std::string()> exposition;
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

 private:
  friend Result<std::unique_ptr<Server>> Listen(asio::any_io_executor, std::string_view, ServerOptions);
  explicit Server(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

// `address` split into its host and port texts, as "HOST:PORT" or
// "[V6]:PORT" give them. Returns the parts, or the cause of refusal (the
// text after "cannot listen on %q: "). Pure.
struct ListenAddress {
  std::string host;  // without brackets
  unsigned short port = 0;
  bool bracketed = false;
};
[[nodiscard]] Result<ListenAddress> ParseListenAddress(std::string_view address);

// Binds and listens on `address` ("HOST:PORT" or "[V6]:PORT"; HOST an
// IPv4 address, a name resolved now, or in brackets an IPv6 address; port 0
// asks for any free port), then serves on `ex`. Returns the server, or an
// error such as
//   cannot listen on "127.0.0.1:80": Permission denied
// that names the address and the cause.
[[nodiscard]] Result<std::unique_ptr<Server>> Listen(asio::any_io_executor ex, std::string_view address,
                                                     ServerOptions options = {});

}  // namespace platform::metrics

#include "internal/platform/metrics/server.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <list>
#include <sstream>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "internal/platform/metrics/gzip.h"
#include "internal/platform/metrics/recorder.h"
#include "internal/platform/metrics/request.h"
#include "internal/platform/text/quote.h"

namespace platform::metrics {
namespace {

using asio::ip::tcp;

// A failed accept (out of descriptors, say) is retried after this pause
// rather than at once, so the loop does not spin on it.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// After an answer that ends a connection, what the client still sends is
// read and dropped for at most this long (and this much), so that the close
// does not reset the connection before the client has read the answer.
constexpr auto kMaxLinger = std::chrono::milliseconds(2000);
constexpr size_t kMaxLingerBytes = 1 << 20;

constexpr std::string_view kExpositionType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kPlainType = "text/plain; charset=utf-8";

struct Connection;

// One rendering of the exposition, shared by the answers that send it.
struct Body {
  std::string plain;
  std::string gzip;  // made for the first answer that wants it
  bool gzip_made = false;
  bool gzip_failed = false;  // then sent plain
  uint64_t generation = 0;
  std::chrono::steady_clock::time_point made;
};

}  // namespace

struct Server::State {
  State(asio::any_io_executor ex, ServerOptions opts)
      : options(std::move(opts)), acceptor(ex), backoff(ex) {}

  ServerOptions options;
  tcp::acceptor acceptor;
  asio::steady_timer backoff;
  bool closed = false;
  std::list<Connection*> live;  // each connection not yet ended, for closing them all
  size_t open = 0;              // of those, the ones not yet closed
  std::weak_ptr<Body> latest;   // the newest rendering, while an answer holds it
  uint64_t generation = 0;      // of the newest rendering
  size_t pages_pending = 0;     // page requests in the making or waiting for it
};

namespace {

struct Connection {
  Connection(std::shared_ptr<Server::State> s, tcp::socket sock)
      : state(std::move(s)), socket(std::move(sock)), timer(socket.get_executor()) {
    pos = state->live.insert(state->live.end(), this);
    ++state->open;
  }
  ~Connection() {
    Close();
    state->live.erase(pos);
  }

  // Ends the connection; its pending read or write completes with an error.
  void Close() {
    if (closed) return;
    closed = true;
    --state->open;
    asio::error_code ignored;
    timer.cancel();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  std::shared_ptr<Server::State> state;
  tcp::socket socket;
  asio::steady_timer timer;  // closes the socket when a phase overruns
  std::list<Connection*>::iterator pos;
  bool closed = false;
  // Waiting for (the rest of) a request head since `waiting_since`; such a
  // connection may be closed to make room for a new one.
  bool waiting = false;
  std::chrono::steady_clock::time_point waiting_since;
  std::shared_ptr<Body> sending;  // the rendering being written, if any
};

// Gives the connection `limit` to finish what it does next; past it the
// socket is closed, which ends the pending read or write.
void Arm(const std::shared_ptr<Connection>& c, std::chrono::milliseconds limit) {
  c->timer.expires_after(limit);
  c->timer.async_wait([c](asio::error_code ec) {
    // A re-armed timer may still deliver an expiry queued before; only a
    // deadline that has really passed counts.
    if (!ec && c->timer.expiry() <= asio::steady_timer::clock_type::now()) c->Close();
  });
}

struct Response {
  std::string status;
  std::string_view type = kPlainType;
  std::string body;
  bool allow = false;  // send Allow (405)
  std::vector<std::pair<std::string, std::string>> headers = {};  // after Content-Type
  std::shared_ptr<Body> exposition = nullptr;  // the body instead, when set
  bool gzip = false;                 // of the exposition, the gzip copy
  std::string owned_type = {};       // a page's Content-Type, sent instead of `type`
};

// The rendering to answer a scrape with: the newest, if it is younger than
// the share window and an answer still holds it; else a new one, whose
// making cuts off answers still sending a rendering older than the
// previous one (their clients do not read).
std::shared_ptr<Body> Rendering(Server::State& s) {
  const auto now = std::chrono::steady_clock::now();
  if (auto latest = s.latest.lock(); latest && now - latest->made < s.options.share_window) return latest;
  auto body = std::make_shared<Body>();
  body->plain = s.options.exposition ? s.options.exposition() : std::string();
  body->generation = ++s.generation;
  // From the end of the rendering: the scrapes that queued up while a large
  // one was made share it too.
  body->made = std::chrono::steady_clock::now();
  for (Connection* c : s.live) {
    if (c->sending && c->sending->generation + 1 < body->generation) c->Close();
  }
  s.latest = body;
  return body;
}

Response Route(Server::State& s, const Request& req) {
  const bool get = req.method == "GET" || req.method == "HEAD";
  if (req.path == "/metrics") {
    if (!get) return {"405 Method Not Allowed", kPlainType, "method not allowed\n", true};
    Response r{"200 OK", kExpositionType, {}};
    r.exposition = Rendering(s);
    if (req.accept_gzip && !r.exposition->gzip_made) {
      r.exposition->gzip_made = true;
      if (auto z = Gzip(r.exposition->plain)) {
        r.exposition->gzip = std::move(*z);
      } else {
        r.exposition->gzip_failed = true;
      }
    }
    r.gzip = req.accept_gzip && !r.exposition->gzip_failed;
    return r;
  }
  if (req.path == "/-/healthy") {
    if (!get) return {"405 Method Not Allowed", kPlainType, "method not allowed\n", true};
    return {"200 OK", kPlainType, "OK\n"};
  }
  return {"404 Not Found", kPlainType, "not found\n"};
}

const PageRoute* FindPage(const ServerOptions& options, std::string_view path) {
  for (const PageRoute& page : options.pages) {
    if (page.path == path) return &page;
  }
  return nullptr;
}

// The page made on the executor the coroutine is spawned on. Its
// arguments live in its frame.
asio::awaitable<PageAnswer> PageOn(std::function<PageAnswer(std::string_view)> make,
                                   std::string query) {
  co_return make(query);
}

// Makes the caller's page, on the page executor when there is one. A page
// that cannot be made (memory ran out) is answered 500.
asio::awaitable<Response> MakePage(std::shared_ptr<Server::State> s, const PageRoute& page,
                                   const Request& req) {
  if (req.method != "GET" && req.method != "HEAD") {
    co_return Response{"405 Method Not Allowed", kPlainType, "method not allowed\n", true};
  }
  if (s->pages_pending >= s->options.max_pages_pending) {
    Response busy{"503 Service Unavailable", kPlainType, "too many pages in the making\n"};
    busy.headers.emplace_back("Retry-After", "1");
    co_return busy;
  }
  ++s->pages_pending;
  Response r;
  try {
    PageAnswer answer;
    if (s->options.page_executor) {
      answer = co_await asio::co_spawn(s->options.page_executor, PageOn(page.make, req.query),
                                       asio::use_awaitable);
    } else {
      answer = page.make(req.query);
    }
    r.status = std::move(answer.status);
    r.owned_type = std::move(answer.type);
    r.body = std::move(answer.body);
    r.headers = std::move(answer.headers);
  } catch (const std::exception&) {
    r = Response{"500 Internal Server Error", kPlainType, "the page could not be made\n"};
  }
  --s->pages_pending;
  co_return r;
}

std::string_view BodyOf(const Response& r) {
  if (!r.exposition) return r.body;
  return r.gzip ? r.exposition->gzip : r.exposition->plain;
}

std::string Head(const Response& r, bool keep_alive, size_t length) {
  std::string head = "HTTP/1.1 ";
  head += r.status;
  head += "\r\nContent-Type: ";
  head += r.owned_type.empty() ? r.type : std::string_view(r.owned_type);
  for (const auto& [name, value] : r.headers) {
    head += "\r\n";
    head += name;
    head += ": ";
    head += value;
  }
  if (r.exposition) head += r.gzip ? "\r\nContent-Encoding: gzip\r\nVary: Accept-Encoding" : "\r\nVary: Accept-Encoding";
  head += "\r\nContent-Length: ";
  head += std::to_string(length);
  if (r.allow) head += "\r\nAllow: GET, HEAD";
  head += keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  return head;
}

asio::awaitable<void> Serve(std::shared_ptr<Connection> c) {
  const ServerOptions& options = c->state->options;
  std::string in;
  char chunk[4096];
  for (bool fresh = true;; fresh = false) {
    c->waiting = true;
    c->waiting_since = std::chrono::steady_clock::now();
    // A new connection, or one with a pipelined request already begun, owes
    // its head now; a kept one may first idle.
    bool begun = fresh || in.find_first_not_of("\r\n") != std::string::npos;
    Arm(c, begun ? options.head_timeout : options.idle_timeout);
    size_t end;
    for (;;) {
      // Empty lines before a request line are allowed and skipped.
      const size_t start = in.find_first_not_of("\r\n");
      in.erase(0, start == std::string::npos ? in.size() : start);
      if (!begun && !in.empty()) {
        begun = true;
        Arm(c, options.head_timeout);
      }
      end = in.find("\r\n\r\n");
      if (end != std::string::npos) break;
      if (in.size() >= options.max_request_bytes) break;
      asio::error_code ec;
      const size_t room = std::min(sizeof chunk, options.max_request_bytes - in.size());
      const size_t n =
          co_await c->socket.async_read_some(asio::buffer(chunk, room), asio::redirect_error(asio::use_awaitable, ec));
      if (ec || c->closed) {  // the client left, the time ran out, or room was made
        c->Close();
        co_return;
      }
      in.append(chunk, n);
    }
    c->waiting = false;

    Response response;
    bool keep_alive = false;
    bool head_only = false;
    if (end == std::string::npos) {
      response = {"431 Request Header Fields Too Large", kPlainType, "request head too large\n"};
    } else if (auto req = ParseRequest(std::string_view(in).substr(0, end)); !req) {
      response = {std::move(req).error().text, kPlainType, "bad request\n"};
    } else {
      in.erase(0, end + 4);
      keep_alive = req->keep_alive && !req->has_body;
      head_only = req->method == "HEAD";
      if (const PageRoute* page = FindPage(options, req->path)) {
        // The page's making counts against the time for its answer.
        Arm(c, options.write_timeout);
        response = co_await MakePage(c->state, *page, *req);
        if (c->closed) co_return;
      } else {
        response = Route(*c->state, *req);
      }
    }

    const std::string_view body = BodyOf(response);
    const std::string head = Head(response, keep_alive, body.size());
    const std::array<asio::const_buffer, 2> buffers = {
        asio::buffer(head), head_only ? asio::const_buffer() : asio::buffer(body.data(), body.size())};
    c->sending = response.exposition;
    Arm(c, options.write_timeout);
    asio::error_code ec;
    co_await asio::async_write(c->socket, buffers, asio::redirect_error(asio::use_awaitable, ec));
    c->sending.reset();
    response = {};
    if (ec || c->closed) {
      c->Close();
      co_return;
    }
    if (!keep_alive) break;
  }

  asio::error_code ec;
  c->socket.shutdown(tcp::socket::shutdown_send, ec);
  Arm(c, std::min<std::chrono::milliseconds>(kMaxLinger, options.head_timeout));
  for (size_t drained = 0; !ec && drained < kMaxLingerBytes;) {
    drained += co_await c->socket.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
  }
  c->Close();
}

// Makes room for a new connection: closes the one that has waited longest
// for a request. Returns false when every connection is busy answering.
bool MakeRoom(Server::State& s) {
  Connection* oldest = nullptr;
  for (Connection* c : s.live) {
    if (!c->closed && c->waiting && (oldest == nullptr || c->waiting_since < oldest->waiting_since)) oldest = c;
  }
  if (oldest == nullptr) return false;
  oldest->Close();
  return true;
}

// Answers a connection beyond the cap without reading from it.
void Refuse(tcp::socket& socket) {
  static constexpr std::string_view kRefusal =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 21\r\nConnection: close\r\n\r\ntoo many connections\n";
  asio::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kRefusal), ignored);
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

asio::awaitable<void> Accept(std::shared_ptr<Server::State> s) {
  for (;;) {
    asio::error_code ec;
    tcp::socket socket = co_await s->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (s->closed || ec == asio::error::operation_aborted) co_return;
    if (ec) {
      s->backoff.expires_after(kAcceptBackoff);
      co_await s->backoff.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (s->closed) co_return;
      continue;
    }
    if (s->open >= s->options.max_connections && !MakeRoom(*s)) {
      Refuse(socket);
      continue;
    }
    auto c = std::make_shared<Connection>(s, std::move(socket));
    asio::co_spawn(s->acceptor.get_executor(), Serve(std::move(c)), asio::detached);
  }
}

bool ParsePort(std::string_view text, unsigned short& port) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

Server::~Server() {
  state_->closed = true;
  asio::error_code ignored;
  state_->acceptor.close(ignored);
  state_->backoff.cancel();
  // Closing ends each connection's pending operation; its coroutine then
  // returns and drops the connection.
  for (Connection* c : state_->live) c->Close();
}

tcp::endpoint Server::endpoint() const {
  asio::error_code ignored;
  return state_->acceptor.local_endpoint(ignored);
}

std::string Server::address() const {
  std::ostringstream out;
  out << endpoint();  // brackets an IPv6 address
  return out.str();
}

Result<ListenAddress> ParseListenAddress(std::string_view address) {
  ListenAddress out;
  std::string_view port;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return Fail("missing ] after the IPv6 address");
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return Fail("missing port; want HOST:PORT or [V6]:PORT");
    }
    out.host = address.substr(1, close - 1);
    out.bracketed = true;
    port = address.substr(close + 2);
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail("missing port; want HOST:PORT or [V6]:PORT");
    out.host = address.substr(0, colon);
    if (out.host.find(':') != std::string::npos) return Fail("an IPv6 address must be in brackets: [V6]:PORT");
    port = address.substr(colon + 1);
  }
  if (out.bracketed && out.host.empty()) return Fail("missing host; want HOST:PORT or [V6]:PORT");
  if (port.empty()) return Fail("missing port; want HOST:PORT or [V6]:PORT");
  if (!ParsePort(port, out.port)) return Fail("bad port " + text::Quote(port));
  return out;
}

Result<std::unique_ptr<Server>> Listen(asio::any_io_executor ex, std::string_view address, ServerOptions options) {
  const std::string prefix = "cannot listen on " + text::Quote(address) + ": ";
  auto parsed = ParseListenAddress(address);
  if (!parsed) return Fail(prefix + parsed.error().text);

  asio::error_code ec;
  tcp::endpoint endpoint;
  bool dual_stack = false;
  if (parsed->host.empty()) {
    // Every interface: IPv6 and IPv4 on one socket where the host has IPv6.
    tcp::socket probe(ex);
    probe.open(tcp::v6(), ec);
    dual_stack = !ec;
    endpoint = tcp::endpoint(dual_stack ? tcp::v6() : tcp::v4(), parsed->port);
    ec.clear();
  } else if (parsed->bracketed) {
    const auto ip = asio::ip::make_address_v6(parsed->host, ec);
    if (ec) return Fail(prefix + "bad IPv6 address " + text::Quote(parsed->host));
    endpoint = tcp::endpoint(ip, parsed->port);
  } else if (const auto ip = asio::ip::make_address_v4(parsed->host, ec); !ec) {
    endpoint = tcp::endpoint(ip, parsed->port);
  } else {
    tcp::resolver resolver(ex);
    const auto results = resolver.resolve(parsed->host, std::to_string(parsed->port),
                                          tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) {
      return Fail(prefix + "cannot resolve " + text::Quote(parsed->host) + ": " +
                  (ec ? ec.message() : std::string("no address")));
    }
    endpoint = results.begin()->endpoint();
  }

  auto state = std::make_shared<Server::State>(ex, std::move(options));
  tcp::acceptor& acceptor = state->acceptor;
  if (acceptor.open(endpoint.protocol(), ec); ec) return Fail(prefix + ec.message());
  if (dual_stack) acceptor.set_option(asio::ip::v6_only(false), ec);
  // Lets a restarted service bind while old connections sit in TIME_WAIT;
  // on Linux it does not let two listeners share the port.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (acceptor.bind(endpoint, ec); ec) return Fail(prefix + ec.message());
  if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return Fail(prefix + ec.message());

  asio::co_spawn(ex, Accept(state), asio::detached);
  return std::unique_ptr<Server>(new Server(std::move(state)));
}

}  // namespace platform::metrics

// The loopback HTTP/1.1 peer of tests and benchmarks, in the manner of
// curl's test servers: a script pairs each request the peer expects with
// the canned reply it gives, and every request that arrived is kept, byte
// for byte, for the test to check. A reply is raw bytes, so that a test can
// produce any answer (a status line without phrase, a broken gzip stream, a
// body cut short, garbage, a reply that stalls). Where the reply must be
// computed from the request, a handler takes the script's place.
//
//   LoopbackPeer peer({{"POST", "/api/v1/query", Canned(405)},
//                      {"GET", "/api/v1/query?*", Canned(200, kVector)}});
//
// One thread per connection; every wait is bounded and Stop() cuts all of
// them short.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/platform/text/ascii.h"

namespace testsupport {

struct Received {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  int connection = 0;  // which accepted connection carried it (1, 2, ...)

  // The target without its query.
  std::string Path() const { return target.substr(0, target.find('?')); }
  // The first value of header `name` (any letter case), or "" when absent.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (platform::text::EqualsIgnoreCase(k, name)) return v;
    }
    return "";
  }
  bool Has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (platform::text::EqualsIgnoreCase(k, name)) return true;
    }
    return false;
  }
  // The names of the headers, in lower case.
  std::set<std::string> HeaderNames() const {
    std::set<std::string> names;
    for (auto [k, v] : headers) {
      for (char& c : k) c = platform::text::AsciiLower(c);
      names.insert(std::move(k));
    }
    return names;
  }
};

// What the peer does with one request: writes `parts` in order, each after
// its delay, then keeps the connection for the next request unless `close`.
struct Reply {
  struct Part {
    std::string bytes;
    std::chrono::milliseconds delay{0};
  };
  std::vector<Part> parts;
  bool close = false;
};

// A complete answer with Content-Length.
inline Reply Answer(int code, std::string_view reason, std::string_view body = "",
                    const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  std::string head = "HTTP/1.1 " + std::to_string(code);
  if (!reason.empty()) head += " " + std::string(reason);
  head += "\r\n";
  for (const auto& [k, v] : headers) head += k + ": " + v + "\r\n";
  head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return Reply{{{head + std::string(body), {}}}, false};
}

inline Reply Raw(std::string bytes, bool close = true) {
  return Reply{{{std::move(bytes), {}}}, close};
}

// The reason phrase a server gives with `code` ("" for a code not listed).
inline std::string_view ReasonPhrase(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

// A complete answer with the usual reason phrase and, when there is a body,
// its Content-Type.
inline Reply Canned(int code, std::string_view body = "",
                    std::string_view type = "application/json") {
  if (body.empty()) return Answer(code, ReasonPhrase(code));
  return Answer(code, ReasonPhrase(code), body, {{"Content-Type", std::string(type)}});
}

// One row of a script: the request the peer expects and its reply. An empty
// method or target matches any; a target ending in "*" matches by prefix.
struct Exchange {
  std::string method;
  std::string target;
  Reply reply;

  bool Matches(const Received& req) const {
    if (!method.empty() && method != req.method) return false;
    if (target.empty()) return true;
    if (target.ends_with('*')) return req.target.starts_with(target.substr(0, target.size() - 1));
    return target == req.target;
  }
};
using Script = std::vector<Exchange>;

class LoopbackPeer {
 public:
  using Handler = std::function<Reply(const Received&, int index)>;

  // Every request gets the reply of the first row of `script` that matches
  // it; a request no row expects gets "599 Unexpected Request", which no
  // client takes for an answer of the script. By default every request is
  // answered 200 with no body.
  explicit LoopbackPeer(Script script = {{"", "", Canned(200)}})
      : LoopbackPeer([script = std::move(script)](const Received& req, int) {
          for (const Exchange& row : script) {
            if (row.Matches(req)) return row.reply;
          }
          return Answer(599, "Unexpected Request", req.method + " " + req.target);
        }) {}

  // Every request gets what `handler` makes of it (and its index: 0 for the
  // first request to arrive).
  explicit LoopbackPeer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 64) != 0) {
      std::abort();
    }
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  ~LoopbackPeer() { Stop(); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::vector<Received> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  int Connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Waits up to `timeout` for `n` requests to have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  // Waits up to `timeout` until no connection is open on the server side.
  bool WaitForNoOpenConnections(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return open_.empty(); });
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    changed_.notify_all();
    [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      const int id = ++connections_;
      workers_.emplace_back([this, fd, id] { Serve(fd, id); });
    }
  }

  // Reads one request; false at end of stream or on a malformed head.
  static bool ReadRequest(int fd, std::string& buffer, Received& out) {
    size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(fd, buffer)) return false;
    }
    const std::string head = buffer.substr(0, head_end);
    buffer.erase(0, head_end + 4);
    size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const size_t sp1 = request_line.find(' ');
    const size_t sp2 = request_line.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return false;
    out.method = request_line.substr(0, sp1);
    out.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
    out.version = request_line.substr(sp2 + 1);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t end = head.find("\r\n", pos);
      if (end == std::string::npos) end = head.size();
      const std::string line = head.substr(pos, end - pos);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        out.headers.emplace_back(line.substr(0, colon), line.substr(v));
      }
      pos = end + 2;
    }
    const std::string length = out.Header("Content-Length");
    const size_t want = length.empty() ? 0 : std::stoul(length);
    while (buffer.size() < want) {
      if (!ReadMore(fd, buffer)) return false;
    }
    out.body = buffer.substr(0, want);
    buffer.erase(0, want);
    return true;
  }

  static bool ReadMore(int fd, std::string& buffer) {
    char chunk[65536];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
    return true;
  }

  // Sleeps for `d` unless the server stops first. Returns false when stopping.
  bool Pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return !changed_.wait_for(lock, d, [&] { return stopping_; });
  }

  void Serve(int fd, int id) {
    std::string buffer;
    for (;;) {
      Received req;
      if (!ReadRequest(fd, buffer, req)) break;
      req.connection = id;
      int index;
      {
        std::lock_guard lock(mu_);
        index = static_cast<int>(requests_.size());
        requests_.push_back(req);
      }
      changed_.notify_all();
      const Reply reply = handler_(req, index);
      bool ok = true;
      for (const auto& part : reply.parts) {
        if (part.delay.count() > 0 && !Pause(part.delay)) {
          ok = false;
          break;
        }
        if (::send(fd, part.bytes.data(), part.bytes.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(part.bytes.size())) {
          ok = false;
          break;
        }
      }
      if (!ok || reply.close) break;
    }
    {
      std::lock_guard lock(mu_);
      open_.erase(fd);
      ::close(fd);
    }
    changed_.notify_all();
  }

  Handler handler_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread acceptor_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable changed_;
  std::vector<Received> requests_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
  int connections_ = 0;
  bool stopping_ = false;
};

}  // namespace testsupport

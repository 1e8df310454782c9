// A loopback HTTP peer for tests: answers every request with a handler the
// test gives and records what arrived (method, path, raw target, headers,
// body). Used where a real server cannot produce the case (a 405, a 503, a
// malformed envelope) and as the receiver of deliveries. Header-only; link
// the test with cpp-httplib.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct Recorded {
  std::string method;
  std::string path;
  std::string target;  // path and raw query string as sent
  httplib::Headers headers;
  std::string body;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class FakePeer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Every request gets `handler`'s answer; the default answers 200 "".
  explicit FakePeer(Handler handler = nullptr) : handler_(std::move(handler)) {
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(Recorded{req.method, req.path, req.target, req.headers, req.body});
      }
      if (handler_) handler_(req, res);
    };
    server_.Get(".*", route);
    server_.Post(".*", route);
    server_.Put(".*", route);
    server_.Patch(".*", route);
    server_.Delete(".*", route);
    server_.Options(".*", route);
    // One request per connection: a kept-alive connection would hold the
    // server's stop() for its whole keep-alive timeout.
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) std::abort();
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!server_.is_running() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  ~FakePeer() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    closed_.notify_all();
    server_.stop();
    thread_.join();
  }

  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<Recorded> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // For handlers that must not answer: blocks until the peer is being
  // destroyed (at most `limit`).
  void HoldUntilClosed(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(mu_);
    closed_.wait_for(lock, limit, [this] { return closing_; });
  }

 private:
  Handler handler_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable closed_;
  bool closing_ = false;
  std::vector<Recorded> requests_;
};

// A handler that answers every request with `status`, `body` and content
// type `type`.
inline FakePeer::Handler Reply(int status, std::string body,
                               std::string type = "application/json") {
  return [status, body = std::move(body), type = std::move(type)](const httplib::Request&,
                                                                  httplib::Response& res) {
    res.status = status;
    res.set_content(body, type);
  };
}

}  // namespace testsupport

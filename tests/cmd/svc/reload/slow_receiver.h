// A statistics receiver that answers every request 200, each `delay` after
// it arrived, on one thread that polls all its connections: thousands of
// deliveries can wait on it at once without a thread each. It listens on
// `ports` ports of 127.0.0.1, each an origin of its own, since the service
// bounds the transfers in flight per origin. It keeps the path of every
// request and counts the answers. No real server can be told to hold its
// answers so.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class SlowReceiver {
 public:
  SlowReceiver(std::chrono::milliseconds delay, int ports) : delay_(delay) {
    // One descriptor per delivery in flight.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (int i = 0; i < ports; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
        std::abort();
      }
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      listen_fds_.push_back(fd);
      ports_.push_back(ntohs(a.sin_port));
    }
    thread_ = std::thread([this] { Loop(); });
  }
  ~SlowReceiver() {
    stop_ = true;
    thread_.join();
    for (const Conn& c : conns_) ::close(c.fd);
    for (const int fd : listen_fds_) ::close(fd);
  }
  SlowReceiver(const SlowReceiver&) = delete;
  SlowReceiver& operator=(const SlowReceiver&) = delete;

  // The URL of port `i`, counted modulo the ports.
  std::string Url(size_t i) const {
    return "http://127.0.0.1:" + std::to_string(ports_[i % ports_.size()]);
  }

  // Requests received by path, and how many were received and answered.
  std::map<std::string, int> ByPath() const {
    std::lock_guard lock(mu_);
    return by_path_;
  }
  int Received() const { return received_.load(); }
  int Answered() const { return answered_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct Conn {
    int fd;
    std::string in;
    std::vector<Clock::time_point> due;  // answers owed, in order
  };

  // Takes every whole request out of `c.in`.
  void TakeRequests(Conn& c) {
    for (;;) {
      const size_t head_end = c.in.find("\r\n\r\n");
      if (head_end == std::string::npos) return;
      size_t length = 0;
      const size_t at = c.in.find("Content-Length: ");
      if (at != std::string::npos && at < head_end) length = std::strtoul(c.in.c_str() + at + 16, nullptr, 10);
      if (c.in.size() < head_end + 4 + length) return;
      const size_t sp1 = c.in.find(' ');
      const size_t sp2 = c.in.find(' ', sp1 + 1);
      {
        std::lock_guard lock(mu_);
        ++by_path_[c.in.substr(sp1 + 1, sp2 - sp1 - 1)];
      }
      ++received_;
      c.due.push_back(Clock::now() + delay_);
      c.in.erase(0, head_end + 4 + length);
    }
  }

  void Loop() {
    static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    while (!stop_) {
      std::vector<pollfd> fds;
      for (const int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
      const size_t first_conn = fds.size();
      for (const Conn& c : conns_) fds.push_back({c.fd, POLLIN, 0});
      ::poll(fds.data(), fds.size(), 20);
      for (size_t i = first_conn; i < fds.size(); ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        Conn& c = conns_[i - first_conn];
        char buf[16384];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n <= 0) {
          ::close(c.fd);
          c.fd = -1;
          continue;
        }
        c.in.append(buf, static_cast<size_t>(n));
        TakeRequests(c);
      }
      const Clock::time_point now = Clock::now();
      for (Conn& c : conns_) {
        while (c.fd >= 0 && !c.due.empty() && c.due.front() <= now) {
          // The answer is tiny: one write takes it whole.
          if (::write(c.fd, kAnswer.data(), kAnswer.size()) != static_cast<ssize_t>(kAnswer.size())) {
            ::close(c.fd);
            c.fd = -1;
            break;
          }
          c.due.erase(c.due.begin());
          ++answered_;
        }
      }
      std::erase_if(conns_, [](const Conn& c) { return c.fd < 0; });
      for (const int listen_fd : listen_fds_) {
        for (int fd; (fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          conns_.push_back({fd, {}, {}});
        }
      }
    }
  }

  const std::chrono::milliseconds delay_;
  std::vector<int> listen_fds_;
  std::vector<int> ports_;
  std::atomic<bool> stop_{false};
  std::vector<Conn> conns_;  // the loop's own
  mutable std::mutex mu_;
  std::map<std::string, int> by_path_;
  std::atomic<int> received_{0};
  std::atomic<int> answered_{0};
  std::thread thread_;
};

}  // namespace testsupport

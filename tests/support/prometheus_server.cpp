/*
 * Runs a real Prometheus process for tests and talks to it over plain loopback sockets.
 * Construction picks a port and a directory, writes the configuration there and then starts the
 * child, polling its readiness endpoint through the same HTTP helpers that tests use. Port and
 * directory outlive the child, so a stop followed by a start brings the server back at the same
 * address with its stored data. The HTTP helpers report failure as an empty string or status 0 and
 * don't throw for it, which lets the polling loop treat a refused connection as "not yet".
 */
#include "tests/support/prometheus_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace testsupport {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(15);
constexpr auto kStopTimeout = std::chrono::seconds(5);

}  // namespace

std::string HttpExchange(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "";
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      // An HTTP/1.0 answer ends when the server closes; the cap bounds the
      // loop as the read timeout bounds each read.
      constexpr size_t kMaxAnswer = 16 << 20;
      char buf[16384];
      ssize_t n;
      // A timed-out read returns -1 and ends the loop like a close does, so a stalled server
      // yields the part received so far. The size is checked before each read, so the answer can
      // pass the cap by less than one buffer.
      while (answer.size() < kMaxAnswer && (n = read(fd, buf, sizeof buf)) > 0) {
        answer.append(buf, static_cast<size_t>(n));
      }
    }
  }
  close(fd);
  return answer;
}

std::string HttpGet(int port, const std::string& target) {
  return HttpExchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
}

int HttpGetStatus(int port, const std::string& path) {
  const std::string answer = HttpGet(port, path);
  int status = 0;
  // For "HTTP/1.1 200 OK", %*s skips "1.1" and %d reads 200. Text that doesn't match leaves status
  // at 0.
  if (answer.size() > 12) std::sscanf(answer.c_str(), "HTTP/%*s %d", &status);
  return status;
}

std::string UrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep isalnum defined and the table index within 0 to 15 for non-ASCII text; '/'
  // (0x2F) becomes "%2F".
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

PrometheusServer::PrometheusServer() : PrometheusServer("global:\n  evaluation_interval: 1m\n") {}

PrometheusServer::PrometheusServer(const std::string& config) : port_(FreePort()), dir_(MakeTempDir()) {
  WriteFile(dir_ + "/prometheus.yml", config);
  Start();
}

PrometheusServer::~PrometheusServer() {
  Stop();
  // With an error_code, a failed removal is ignored instead of throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string PrometheusServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void PrometheusServer::Start() {
  if (child_) return;
  // setpriv ties the server's life to this process, so a test program that
  // crashes or is killed by a timeout leaves no server behind.
  child_ = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/setpriv",
      "--pdeathsig",
      "KILL",
      "--",
      "/usr/bin/prometheus",
      "--config.file=" + dir_ + "/prometheus.yml",
      "--storage.tsdb.path=" + dir_ + "/data",
      "--web.listen-address=127.0.0.1:" + std::to_string(port_),
      "--log.level=warn",
  });
  const auto end = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < end) {
    if (HttpGetStatus(port_, "/-/ready") == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "prometheus did not become ready on port %d:\n%s\n", port_,
               child_->Err().c_str());
  // abort runs no destructors, so dir_ stays on disk.
  std::abort();
}

void PrometheusServer::Stop() {
  if (!child_) return;
  child_->Signal(SIGTERM);
  child_->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kStopTimeout));
  // An empty child_ is what lets Start launch again and makes a second Stop do nothing.
  child_.reset();
}

PrometheusServer& SharedPrometheus() {
  static PrometheusServer server;
  return server;
}

}  // namespace testsupport

/*
 * Runs an etcd process for tests and steers it with signals. The constructor picks two loopback
 * ports and a data directory; Start launches the server on them and polls it over HTTP until it
 * answers. Kill clears child_, which lets a later Start launch again with the same ports and data.
 */
#include "tests/support/etcd_server.h"

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/prometheus_server.h"

namespace testsupport {
namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(15);

}  // namespace

std::string HttpPost(int port, const std::string& path, const std::string& body) {
  return HttpExchange(port, "POST " + path +
                                " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body);
}

EtcdServer::EtcdServer() : client_port_(FreePort()), peer_port_(FreePort()), dir_(MakeTempDir()) {
  Start();
}

EtcdServer::~EtcdServer() {
  // The process must be gone before its directory is removed, or it could still write there. The
  // error_code overload keeps a failed removal from throwing out of the destructor.
  Kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string EtcdServer::url() const { return "http://127.0.0.1:" + std::to_string(client_port_); }

void EtcdServer::Start() {
  if (child_) return;
  const std::string client = url();
  const std::string peer = "http://127.0.0.1:" + std::to_string(peer_port_);
  // setpriv ties the server's life to this process, so a test program that
  // crashes or times out leaves no server behind.
  child_ = std::make_unique<Child>(std::vector<std::string>{
      "/usr/bin/setpriv", "--pdeathsig", "KILL", "--", "/usr/bin/etcd",
      "--name=test", "--data-dir=" + dir_ + "/data",
      "--listen-client-urls=" + client, "--advertise-client-urls=" + client,
      "--listen-peer-urls=" + peer, "--initial-advertise-peer-urls=" + peer,
      "--initial-cluster=test=" + peer, "--logger=zap", "--log-level=error"});
  const auto end = std::chrono::steady_clock::now() + kReadyTimeout;
  while (std::chrono::steady_clock::now() < end) {
    // A 200 to a key read shows more than an open port, since etcd serves this read only once the
    // cluster has a leader. An empty answer just means another round.
    if (HttpPost(client_port_, "/v3/kv/range", R"({"key":"AA=="})").starts_with("HTTP/1.0 200")) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "etcd did not become ready on port %d:\n%s\n", client_port_,
               child_->Err().c_str());
  std::abort();
}

void EtcdServer::Pause() {
  if (child_) child_->Signal(SIGSTOP);
}

void EtcdServer::Resume() {
  if (child_) child_->Signal(SIGCONT);
}

void EtcdServer::Kill() {
  if (!child_) return;
  child_->Signal(SIGKILL);
  // Reaping before the reset ensures the old process has released its ports and data when Start
  // runs again.
  child_->Wait(std::chrono::milliseconds(5000));
  child_.reset();
}

}  // namespace testsupport

// A real etcd server for tests: /usr/bin/etcd, a one-member cluster on free
// loopback ports with a temporary data directory that outlives restarts,
// so a test can stop, freeze and bring back the coordination service
// under the instances it runs.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

class EtcdServer {
 public:
  // Starts the server and waits (at most 15 s) until /health answers.
  // Aborts the test program when it does not come up.
  EtcdServer();
  // Kills the server and removes its data.
  ~EtcdServer();
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;

  // "http://127.0.0.1:<client port>"
  std::string url() const;
  int port() const { return client_port_; }

  // Freezes the process (SIGSTOP) and thaws it (SIGCONT).
  void Pause();
  void Resume();
  // Ends the server with SIGKILL; Start brings it back on the same ports
  // and data.
  void Kill();
  void Start();

 private:
  int client_port_ = 0;
  int peer_port_ = 0;
  std::string dir_;
  std::unique_ptr<Child> child_;
};

// Sends `body` to `path` of the server at `port` as a POST and returns the
// whole answer (status line, headers and body), or "" when none came
// within 2 s.
std::string HttpPost(int port, const std::string& path, const std::string& body);

}  // namespace testsupport

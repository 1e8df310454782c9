// A real Prometheus server for tests: /usr/bin/prometheus on a free
// loopback port, with a temporary storage directory and a configuration
// without scrapes, so every query is answered from expressions alone.
#pragma once

#include <memory>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

class PrometheusServer {
 public:
  // Starts the server and waits (at most 15 s) until /-/ready answers 200.
  // Aborts the test program when it does not come up: every test that asks
  // for it would fail anyway.
  PrometheusServer();
  // Stops the server (SIGTERM, then SIGKILL after a bounded wait) and
  // removes its storage.
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string url() const;

  // Stops the server and starts it again on the same port and storage (for
  // outage and recovery cases).
  void Stop();
  void Start();

 private:
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<Child> child_;
};

// The one server of this test program, started on first use and stopped at
// exit.
PrometheusServer& SharedPrometheus();

// GET `path` from 127.0.0.1:`port` with a bounded wait; returns the status
// code, or 0 when nothing answered.
int HttpGetStatus(int port, const std::string& path);

}  // namespace testsupport

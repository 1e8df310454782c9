// A real Prometheus server for tests: /usr/bin/prometheus on a free
// loopback port, with a temporary storage directory and a configuration
// without scrapes, so every query is answered from expressions alone; or
// with a configuration of the test's own, for tests of what it scrapes.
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
  // The same with `config` as the whole configuration file (scrape jobs and
  // all).
  explicit PrometheusServer(const std::string& config);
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

// GET `target` from 127.0.0.1:`port` (HTTP/1.0, each read bounded by 2 s)
// and returns the whole answer, head and body, or "" when nothing answered.
std::string HttpGet(int port, const std::string& target);
// Sends `request` (a whole HTTP/1.0 request) to 127.0.0.1:`port` and returns
// the whole answer, or "" when none came; each read waits at most 2 s.
std::string HttpExchange(int port, const std::string& request);

// `text` with every byte but letters, digits and -._~ percent-encoded, for a
// query parameter.
std::string UrlEncode(const std::string& text);

}  // namespace testsupport

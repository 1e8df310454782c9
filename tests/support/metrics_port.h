// The port a service under test bound for PROM2KIVO_METRICS_ADDRESS
// "127.0.0.1:0": the system picks a free one and the log names it, so no
// other test can take it between a FreePort() and the bind.
#pragma once

#include <chrono>
#include <string>

#include "tests/support/process.h"

namespace testsupport {

// Waits (at most `timeout`) for the line "Metrics listening on HOST:PORT"
// and returns PORT, or 0 when it did not come.
inline int MetricsPort(const Child& service,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const std::string needle = "\"msg\":\"Metrics listening on ";
  if (!service.WaitForErr(needle, timeout)) return 0;
  const std::string err = service.Err();
  const size_t at = err.find(needle) + needle.size();
  const std::string bound = err.substr(at, err.find('"', at) - at);
  return std::stoi(bound.substr(bound.rfind(':') + 1));
}

}  // namespace testsupport

// The service's side of the leader election: only the instance that leads
// the configured key starts runs. Without a "leaderElection" section
// nothing changes: no connection is made and every run starts.
#pragma once

#include <functional>
#include <memory>

#include "internal/appconfig/config.h"
#include "internal/platform/election/election.h"

namespace svc {

class Leadership {
 public:
  // Prepares the election of `config`'s section, if it has one; starts no
  // thread and makes no connection. A section that cannot work was refused
  // when the configuration was loaded; should it get here anyway, writes
  // the fatal line and exits with status 1.
  explicit Leadership(const appconfig::AppConfig& config);
  ~Leadership();

  // The gate for the scheduler's admission: null without an election,
  // otherwise whether this instance leads now. Valid while this object
  // lives.
  std::function<bool()> Gate() const;
  // Starts campaigning on the first loop of the process-wide engine.
  void Start();
  // Revokes the lease at once, if held (on SIGTERM and SIGINT). Thread-safe.
  void Resign();

 private:
  class Metrics;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<platform::election::Election> election_;
};

}  // namespace svc

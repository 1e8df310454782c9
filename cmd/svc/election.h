// The service's side of the leader election: only the instance that leads
// the configured key starts runs. Without a "leaderElection" section
// nothing changes: no connection is made and every run starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "internal/appconfig/config.h"
#include "internal/platform/election/election.h"

namespace svc {

class Leadership {
 public:
  // Prepares the election of `settings`, the section as the load checked
  // it, if there is one: on `clock`, its requests through `transport` on a
  // pool of its own. Starts no thread and makes no connection. `clock` and
  // `transport` must outlive this object.
  Leadership(const std::optional<appconfig::ElectionSettings>& settings,
             const platform::clock::Clock& clock, platform::http::Transport& transport);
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
  std::unique_ptr<platform::http::Pool> pool_;  // the connections to etcd
  std::unique_ptr<platform::election::Election> election_;
};

}  // namespace svc

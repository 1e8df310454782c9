// The service's side of the leader election: only the instance that leads
// the configured key starts runs. Without a "leaderElection" section
// nothing changes: no connection is made and every run starts.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "internal/appconfig/config.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/election/election.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/pool.h"
#include "internal/platform/metrics/recorder.h"

namespace svc {

class Leadership {
 public:
  // Prepares the election of `settings`, the section as the load checked
  // it, if there is one: on `clock`, its requests through `transport` on a
  // pool of its own, its changes and failures counted in `recorder` when
  // there is one. Starts no thread and makes no connection. `clock`,
  // `transport` and `recorder` must outlive this object.
  Leadership(const std::optional<appconfig::ElectionSettings>& settings,
             const platform::clock::Clock& clock, platform::http::Transport& transport,
             platform::metrics::Recorder* recorder);
  ~Leadership();

  // The gate for the scheduler's admission: null without an election,
  // otherwise whether this instance leads now. Valid while this object
  // lives.
  std::function<bool()> Gate() const;
  // Starts campaigning on the loop of `executor`.
  void Start(const asio::any_io_executor& executor);
  // Revokes the lease at once, if held (on SIGTERM and SIGINT). Thread-safe.
  void Resign();

 private:
  class Metrics;
  std::unique_ptr<Metrics> metrics_;
  std::unique_ptr<platform::http::Pool> pool_;  // the connections to etcd
  std::unique_ptr<platform::election::Election> election_;
};

}  // namespace svc

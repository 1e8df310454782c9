// How the runs of both kinds of job reach their peers, handed to the
// workers by whoever builds the jobs: the service counts every exchange
// for its metrics, the checker's dry run prints deliveries instead of
// sending them, a test brings its own.
#pragma once

#include "internal/platform/clock/clock.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/pool.h"

namespace entities {

// Every request of a run goes through `transport`: queries on connections
// of `queries`, deliveries on connections of `deliveries`. A run reads the
// time on `clock`: its deadline counts from it, and its queries ask for
// the values at its present time. All four must outlive the runs.
struct Peers {
  platform::http::Transport& transport;
  platform::http::Pool& queries;
  platform::http::Pool& deliveries;
  const platform::clock::Clock& clock;
};

}  // namespace entities

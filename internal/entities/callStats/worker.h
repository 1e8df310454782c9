// The body of one run of a call-statistics job.
#pragma once

#include <asio/awaitable.hpp>

#include "internal/plan/plan.h"
#include "internal/entities/peers.h"
#include "internal/platform/error/result.h"
#include "internal/platform/stall/watch.h"

namespace callStats {

// For each node in order: three queries, one call document delivered to each
// export target. Returns the first error unchanged; throws
// platform::AbnormalEnd when a result is a scalar or a matrix.
//
// A coroutine of the run engine, like links::Worker: it never blocks its
// loop; every query of the run shares one 10-second run deadline, and each
// delivery is bound by the 60,000-second delivery limit. Runs may overlap;
// each reads the compiled entry `stat`, which must outlive it. Every query
// and delivery goes through `peers`, and is a step of `watched` about its
// node's Siteuuid.
[[nodiscard]] asio::awaitable<platform::Status> Worker(const plan::CallStat& stat, bool debug,
                                                       const entities::Peers& peers,
                                                       platform::stall::Watched watched = {});

}  // namespace callStats

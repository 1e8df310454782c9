// The body of one run of a link-status job.
#pragma once

#include <asio/awaitable.hpp>

#include "internal/plan/plan.h"
#include "internal/entities/peers.h"
#include "internal/platform/error/result.h"
#include "internal/platform/stall/watch.h"

namespace links {

// Queries the link's Prometheus server once and delivers one link document
// to each export target in order. Returns the first error unchanged; throws
// platform::AbnormalEnd when the result is a scalar or a matrix.
//
// A coroutine of the run engine: it runs on the loop that awaits it and
// never blocks that loop; its queries are bound by the 10-second run
// deadline and each delivery by the 60,000-second delivery limit. Runs of
// the same or different links may be under way at once; they share only
// `peers` and the logger. Every query and delivery goes through `peers`.
// `link` is the entry as compiled (its parsed address, its judged
// targets); it is read, never changed, and must outlive the run (the job
// that starts it holds it). The query and each delivery are steps of
// `watched` (the wait for a connection slot included), about the link's
// Siteuuid.
[[nodiscard]] asio::awaitable<platform::Status> Worker(const plan::Link& link, bool debug,
                                                       const entities::Peers& peers,
                                                       platform::stall::Watched watched = {});

}  // namespace links

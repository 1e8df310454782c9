// How long a pool keeps an idle connection, chosen from how often its
// origins are used. A run on a sparse schedule finds its connection still
// open, instead of paying a new TCP and TLS handshake each time, as far as
// a bound that keeps idle connections from lingering without end. Past the
// bound a run opens a new connection and resumes its TLS session
// (tls_context.h): an abbreviated handshake. Pure and thread-safe.
#pragma once

#include <chrono>
#include <span>
#include <string>

namespace platform::http {

// The idle age of a pool whose origins are used no more often than this.
inline constexpr std::chrono::seconds kDefaultIdleAge{90};
// The longest idle age: enough for schedules of every 5 minutes. An
// interface or load balancer seldom keeps an idle connection longer (nginx
// 75 s, common balancers 60 to 350 s), and every connection kept holds a
// descriptor and its TLS state on both ends.
inline constexpr std::chrono::seconds kMaxIdleAge{330};
// Added to a gap between runs: a run reaches its exchanges some seconds
// after its due time (its query first, within its 10-second deadline).
inline constexpr std::chrono::seconds kIdleAgeMargin{15};

// One origin ("scheme://host:port") and the longest time between two of
// its uses that a schedule using it gives.
struct OriginUse {
  std::string origin;
  std::chrono::seconds gap;
};

// The idle age for a pool whose origins are used as `uses` says (an origin
// may appear several times; it is used as often as its most frequent
// user). The longest origin gap plus kIdleAgeMargin, but at least
// kDefaultIdleAge and at most kMaxIdleAge.
std::chrono::seconds IdleAgeFor(std::span<const OriginUse> uses);

}  // namespace platform::http

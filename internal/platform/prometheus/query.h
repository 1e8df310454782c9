// The query step shared by both workers: one PromQL instant query at a
// given time, bounded by the run deadline.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/error/result.h"
#include "internal/platform/http/body_budget.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/pool.h"
#include "internal/platform/prometheus/client.h"
#include "internal/platform/prometheus/sample.h"

namespace platform::prometheus {

using Deadline = std::chrono::steady_clock::time_point;

// Every run gets 10 seconds from its start for all of its queries.
inline constexpr std::chrono::seconds kRunTime{10};

// A reply body larger than this after content decoding fails the query: no
// instant-query answer the workers can use comes near it, and it keeps a
// decompression bomb from taking the process's memory.
inline constexpr std::size_t kMaxReplyBody = 64 * 1024 * 1024;

// The reply bodies of all queries together, from their first byte until
// they are decoded, stay under this: four of the largest at once. A reply
// that would go past it fails its query, so that many large replies at
// once (a Prometheus sending decompression bombs to every run) cannot take
// the process's memory either. A reply refused by kMaxReplyBody gives its
// room back at once, and one whose Content-Length is over kMaxReplyBody
// takes none.
inline constexpr std::size_t kMaxRepliesHeld = 4 * kMaxReplyBody;
// The replies of one entry (the request's sender) over 1 MiB together hold
// at most the largest one reply may be, so that an entry whose runs pile
// up large replies leaves the other three quarters to the others.
inline constexpr std::size_t kMaxRepliesHeldPerSender = kMaxReplyBody;

// The process-wide budget of kMaxRepliesHeld bytes, kMaxRepliesHeldPerSender
// for one sender, that every query draws on.
http::BodyBudget& ReplyBudget();

// The deadline of a run that starts now on `clock`. The transfers measure
// it on the host's steady clock, so a run that sends reads the host's.
inline Deadline RunDeadline(const clock::Clock& clock) { return clock.Steady() + kRunTime; }

// Runs `expr` as an instant query at `at`: a form POST to the endpoint, and
// once more as a GET with the form as query string when the server answers
// 405 or 501. Every request carries `deadline`. Returns the samples of the
// resulting vector in reply order, or the HTTP client's error (no answer,
// deadline, a body over kMaxReplyBody or past ReplyBudget) or the reply's
// error (see
// DecodeReply). Throws platform::AbnormalEnd when the result is a scalar or
// a matrix. Runs on the calling coroutine's loop; each request goes
// through `transport` on connections of `pool`, both of which must outlive
// the query. A large reply is decoded off the loop so that other runs go on
// meanwhile.
[[nodiscard]] asio::awaitable<Result<std::vector<Sample>>> Query(
    const Client& client, Deadline deadline, std::string expr,
    std::chrono::system_clock::time_point at, http::Transport& transport, http::Pool& pool);

}  // namespace platform::prometheus

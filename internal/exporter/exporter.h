// Delivery of one export document to one export target.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/exporter/target.h"
#include "internal/models/kivo_export.h"
#include "internal/platform/error/result.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/pool.h"

namespace exporter {

// The most bytes of a rejecting answer's body that its failure line shows;
// the rest is read and dropped, and the line says how many bytes that was.
inline constexpr std::size_t kMaxShownBody = 64 * 1024;

// Sends `doc` as JSON to `url` for `target` (or, with `debug`, only logs it at
// debug level). Succeeds only on status 200; every failure comes back as an
// error whose text is the one the run reports. A rejected document's JSON
// text is printed on standard output. Runs on the calling coroutine's loop;
// the request goes through `transport` on connections of `pool`. The
// exchange is bounded only by its time limit (time_limit.h): the target's
// timeout, or the 60,000-second delivery limit. The target is judged
// already: its refusal, its method, whether it sends basic authorization,
// where the password comes from and its time limit. A password file is read
// at each delivery that sends it, and what it holds is told to
// `target.learned`. `target`, `url`, `transport` and `pool` must outlive
// the exchange.
[[nodiscard]] asio::awaitable<platform::Status> Exporter(const Target& target,
                                                         std::string_view url,
                                                         models::KivoExport doc, bool debug,
                                                         platform::http::Transport& transport,
                                                         platform::http::Pool& pool);

}  // namespace exporter

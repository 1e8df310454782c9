// The status pages on the metrics address:
//   GET /api/v1/status   application/json (json.h), ?state= ?limit= ?offset=,
//                        at most kMaxJsonEntries entries an answer
//   GET /status          text/html (html.h), ?state= ?offset=, kHtmlRows rows
//                        a page
// A query that cannot be read is answered 400 with its reason. Answers are
// not cached and not sniffed; the page carries its Content-Security-Policy.
#pragma once

#include <functional>
#include <vector>

#include "internal/platform/metrics/server.h"
#include "internal/status/board.h"

namespace status {

inline constexpr std::string_view kJsonPath = "/api/v1/status";
inline constexpr std::string_view kHtmlPath = "/status";

// The routes of both pages over `board`, which must outlive the server.
// `now` gives the time the pages are made at (the wall clock when null).
std::vector<platform::metrics::PageRoute> StatusPages(const Board& board,
                                                      std::function<WallTime()> now = nullptr);

}  // namespace status

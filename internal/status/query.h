// The query of a status request: "state=failing&limit=100&offset=200".
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "internal/platform/error/result.h"
#include "internal/status/board.h"

namespace status {

// The most entries one JSON answer lists: a script pages through the rest,
// and no answer grows with the size of the configuration.
inline constexpr std::size_t kMaxJsonEntries = 1000;
// The rows of one HTML page: a screen to scroll, made and sent at once.
inline constexpr std::size_t kHtmlRows = 500;

struct PageQuery {
  std::optional<State> state;  // only the entries in this state
  std::size_t limit = 0;
  std::size_t offset = 0;
};

// Reads `query` (what follows "?", as sent): "state" names a state (the
// empty value: every state), "limit" and "offset" are decimal counts; a
// limit above `max_limit` (and no limit) gives `max_limit`. Other fields are
// passed over. Returns the query, or the reason to refuse it:
//   unknown state "<value>": want one of ok, failing, stalled, waiting, never, standby
//   bad limit "<value>": want a count
//   bad offset "<value>": want a count
// (the value as sent, quoted with backslash escapes). Pure.
[[nodiscard]] platform::Result<PageQuery> ParseQuery(std::string_view query,
                                                     std::size_t max_limit);

}  // namespace status

// The status as a page for a person on call (GET /status): the counts by
// state at the top, each a link that shows only that state; then one row per
// entry, failing and stalled entries first, with its state in colour, its
// line in the file, its names, its schedule, its next and last run and the
// last error in full (wrapped). Made on the server whole: no script, no
// asset from elsewhere, the style inline and allowed by its hash alone
// (kContentSecurityPolicy). Times in the host's zone with their offset.
// Every text that comes from the configuration or a run is escaped.
#pragma once

#include <string>
#include <string_view>

#include "internal/status/board.h"
#include "internal/status/query.h"
#include "internal/status/select.h"

namespace status {

// The page's style sheet, and the Content-Security-Policy that allows it
// (by its SHA-256) and nothing else: no script, image, font, frame, form
// target or connection.
extern const std::string_view kStyle;
extern const std::string_view kContentSecurityPolicy;

// The page for `selection` of `view` at `now`, as `query` asked. Pure but
// for reading the local zone.
std::string StatusHtml(const Board::View& view, const Selection& selection,
                       const PageQuery& query, WallTime now);

// `text` with & < > " ' as character references and every byte that is not
// valid UTF-8, and every control but tab and line feed, as U+FFFD. Pure.
void AppendHtmlEscaped(std::string& out, std::string_view text);

}  // namespace status

// The status as JSON, for scripts (GET /api/v1/status):
//
//   {"version":"0.2.0","started":"<RFC 3339>",
//    "config":{"file":"…","loaded":"<RFC 3339>",
//              "reload":{"result":"none|success|failure","at":<RFC 3339|null>,
//                        "error":<text|null>}},
//    "leader":<true|false|null>,
//    "counts":{"ok":N,"failing":N,"stalled":N,"waiting":N,"never":N,"standby":N},
//    "total":<entries>,"matching":<entries in the asked state>,
//    "offset":N,"limit":N,
//    "entries":[{"kind":"links|callStats","index":N,"line":N,"id":"…",
//                "linkid":"…","source":"…","siteuuids":["…"],"cron":"…",
//                "state":"ok|failing|stalled|waiting|never|standby",
//                "next_run":<RFC 3339|null>,
//                "last_run":null|{"start":"<RFC 3339>","seconds":1.234,
//                    "result":"success|failure|fault|skipped","error":<text|null>},
//                "last_success":<RFC 3339|null>,"consecutive_failures":N,
//                "in_flight":N,"oldest_in_flight_seconds":<seconds|null>}, …]}
//
// Times are RFC 3339 in the host's zone. "line" is null when not known.
// Every text is escaped as the log escapes it (platform/json/escape.h).
#pragma once

#include <string>

#include "internal/status/board.h"
#include "internal/status/query.h"
#include "internal/status/select.h"

namespace status {

// The document for `selection` of `view` at `now`, as `query` asked. Pure
// but for reading the local zone.
std::string StatusJson(const Board::View& view, const Selection& selection,
                       const PageQuery& query, WallTime now);

}  // namespace status

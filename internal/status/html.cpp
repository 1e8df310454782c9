/*
 * Builds the status page as one string, from the head with its inline style down to the footer.
 * StatusHtml writes the header, the links by state and the paging from the View, the Selection and
 * the PageQuery, then calls AppendRow for each selected row. Texts from the configuration and the
 * runs go through Text, and so through AppendHtmlEscaped, while fixed markup and numbers are
 * appended as they are. Table cells are left without end tags, which HTML allows: the next cell or
 * the end of the row closes them.
 */
#include "internal/status/html.h"

#include <cstdio>
#include <optional>

#include "internal/platform/metrics/recorder.h"
#include "internal/platform/text/local_time.h"
#include "internal/platform/text/utf8.h"

namespace status {

// Kept on one line per rule, so that its hash below is easy to make again:
//   printf %s "<the text>" | openssl dgst -sha256 -binary | base64
// (the test of this file checks that they agree).
const std::string_view kStyle =
    "body{font:13px/1.4 system-ui,-apple-system,'Segoe UI',sans-serif;margin:0;color:#1d2330;background:#f5f6f8}"
    "header{background:#1d2330;color:#fff;padding:12px 20px}"
    "h1{font-size:20px;margin:0 0 4px}"
    ".meta{margin:0;color:#c9cfdb;font-size:13px}"
    ".meta code{color:#fff}"
    ".meta .bad{color:#ffb3b3}"
    "nav{padding:12px 20px;display:flex;flex-wrap:wrap;gap:8px}"
    "nav a{display:inline-block;padding:6px 12px;border-radius:16px;background:#fff;border:1px solid #d5d9e0;color:#1d2330;text-decoration:none}"
    "nav a b{margin-left:6px}"
    "nav a.here{outline:2px solid #1d2330}"
    ".paging{padding:0 20px 8px;margin:0;color:#4a5366}"
    ".paging a{margin-left:12px}"
    "table{border-collapse:collapse;margin:0 20px 20px;background:#fff;width:calc(100% - 40px)}"
    "th,td{text-align:left;vertical-align:top;padding:6px 8px;border-bottom:1px solid #e3e6eb}"
    "td.t{overflow-wrap:anywhere;min-width:8em}"
    "th{background:#eceef2;font-size:12px;text-transform:uppercase;letter-spacing:.04em;position:sticky;top:0}"
    "td.num{text-align:right;font-variant-numeric:tabular-nums}"
    "td.time{font-variant-numeric:tabular-nums;min-width:8em}"
    ".nw{white-space:nowrap}"
    "small{color:#6b7385}"
    ".err{font-family:ui-monospace,Menlo,Consolas,monospace;font-size:12px;white-space:pre-wrap;overflow-wrap:anywhere;word-break:break-word;min-width:14em}"
    "td code{white-space:nowrap}"
    ".badge{display:inline-block;padding:2px 8px;border-radius:10px;font-weight:600;font-size:12px;color:#fff}"
    ".ok .badge,a.ok{background:#1e8e3e;color:#fff}"
    ".failing .badge,a.failing{background:#c5221f;color:#fff}"
    ".stalled .badge,a.stalled{background:#e8710a;color:#fff}"
    ".waiting .badge,a.waiting{background:#1a73e8;color:#fff}"
    ".never .badge,a.never{background:#80868b;color:#fff}"
    ".standby .badge,a.standby{background:#7b1fa2;color:#fff}"
    "tr.failing td{background:#fdf1f0}"
    "tr.stalled td{background:#fef5ec}"
    "footer{padding:0 20px 20px;color:#6b7385;font-size:12px}";

// The hash covers the exact bytes between the style tags. Any change to kStyle, even a space,
// needs a new hash here, and StatusHtml must write nothing else between those tags, or browsers
// ignore the whole style sheet.
const std::string_view kContentSecurityPolicy =
    "default-src 'none'; style-src 'sha256-kPTe31hjpYVxwa00mRKvRpn4uuRMZVnzpNio6HFfeU0='; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

void Text(std::string& out, std::string_view text) { AppendHtmlEscaped(out, text); }

// A time as the page shows it: 2024-05-01 10:00:00 +02:00.
std::string Shown(std::time_t t) {
  std::string s = platform::text::FormatLocalTime(t, platform::text::ZeroOffset::kNumeric);
  // Position 10 is where the date ends: 2024-05-01T10:00:00+02:00 becomes 2024-05-01
  // 10:00:00+02:00.
  if (s.size() > 10 && s[10] == 'T') s[10] = ' ';
  // The first 19 characters are the date and time; what follows is the offset, set apart below by
  // a second space. A text with nothing after them is returned as it is.
  if (s.size() <= 19) return s;
  // Appended piece by piece: an insert in place draws g++ 12's -Wrestrict
  // false positive at -O2/-O3.
  std::string shown;
  shown.reserve(s.size() + 1);
  shown.append(s, 0, 19);
  shown.push_back(' ');
  shown.append(s, 19, std::string::npos);
  return shown;
}

// The same in a table cell, where it may break between the date and the
// time but nowhere else.
void AppendShown(std::string& out, std::time_t t) {
  const std::string s = Shown(t);
  // Only the first space is a place to break; the one before the offset stays inside the second
  // span. With no space at all, the whole text goes into the first span and the second is empty.
  const size_t space = s.find(' ');
  out += "<span class=\"nw\">";
  AppendHtmlEscaped(out, s.substr(0, space));
  out += "</span> <span class=\"nw\">";
  if (space != std::string::npos) AppendHtmlEscaped(out, s.substr(space + 1));
  out += "</span>";
}

// How far `t` lies from `now`: "in 5 s", "3 min ago".
std::string Relative(std::time_t t, std::time_t now) {
  const long long d = static_cast<long long>(t) - static_cast<long long>(now);
  const long long a = d < 0 ? -d : d;
  std::string amount;
  // Each unit takes over at two of it, and division drops the rest: 119 gives "119 s", 120 gives
  // "2 min", 7199 gives "119 min", 7200 gives "2 h" and 172800 gives "2 d".
  if (a < 120) {
    amount = std::to_string(a) + " s";
  } else if (a < 7200) {
    amount = std::to_string(a / 60) + " min";
  } else if (a < 172800) {
    amount = std::to_string(a / 3600) + " h";
  } else {
    amount = std::to_string(a / 86400) + " d";
  }
  if (a == 0) return "now";
  return d > 0 ? "in " + amount : amount + " ago";
}

// Leaves the cell open, so the caller must go on with another cell or the end of the row. A
// missing time shows as a dash.
void TimeCell(std::string& out, std::optional<std::time_t> t, std::time_t now) {
  out += "<td class=\"time\">";
  if (t) {
    AppendShown(out, *t);
    out += "<br><small>";
    Text(out, Relative(*t, now));
    out += "</small>";
  } else {
    out += "&mdash;";
  }
}

std::time_t Seconds(WallTime t) { return std::chrono::system_clock::to_time_t(t); }

// A link to the page with `state` (none: all) and `offset`.
std::string Href(std::optional<State> state, std::size_t offset) {
  // The result is already escaped for an attribute and must not go through Text again. State
  // failing with offset 50 gives "?state=failing&amp;offset=50", and offset 50 alone gives
  // "?offset=50". With neither, it is "?state=", the same address as the "all" link in StatusHtml.
  std::string href = "?";
  if (state) href += "state=" + std::string(StateName(*state));
  if (offset > 0) href += std::string(state ? "&amp;" : "") + "offset=" + std::to_string(offset);
  return href == "?" ? "?state=" : href;
}

void AppendRow(std::string& out, const Row& row, WallTime now) {
  const Descriptor& d = *row.listed->entry;
  // Null when the row has no runs; the cells below then show dashes and zeros. It points into
  // `row`, so it is good only as long as the row is.
  const RunSnapshot* runs = row.runs ? &*row.runs : nullptr;
  const std::time_t at = Seconds(now);
  out += "<tr class=\"";
  // The state's name doubles as the CSS class that colours the badge and the row, so a renamed
  // state needs its selectors in kStyle renamed too, and with them the hash.
  out += StateName(row.state);
  out += "\"><td><span class=\"badge\">";
  out += StateName(row.state);
  out += "</span>";
  // Two causes share this state: without a schedule the expression was rejected, and with one the
  // schedule has no due time.
  if (row.state == State::kNever) {
    out += d.schedule ? "<br><small>no next time</small>" : "<br><small>cron rejected</small>";
  }
  out += "<td class=\"num\">";
  out += d.line != 0 ? std::to_string(d.line) : "&mdash;";
  out += "<td class=\"nw\">";
  Text(out, d.kind);
  out += " #" + std::to_string(d.index) + "<br><small>id ";
  Text(out, d.id);
  out += "</small><td class=\"t\">";
  if (!d.linkid.empty()) {
    Text(out, d.linkid);
    out += "<br>";
  }
  out += "<small>";
  Text(out, d.source);
  out += "</small><td class=\"t\">";
  for (std::size_t i = 0; i < d.siteuuids.size(); ++i) {
    if (i > 0) out += "<br>";
    Text(out, d.siteuuids[i]);
  }
  out += "<td><code>";
  Text(out, d.cron);
  out += "</code>";
  // On standby this instance does not lead, so no next run is shown, though the schedule may have
  // one.
  TimeCell(out, row.state == State::kStandby ? std::nullopt : NextRun(d, runs, now), at);
  if (runs != nullptr && runs->last_run) {
    const LastRun& last = *runs->last_run;
    out += "<td class=\"time\">";
    AppendShown(out, Seconds(last.start));
    out += "<br><small>";
    Text(out, platform::metrics::RunResultName(last.result));
    char buf[32];
    // snprintf writes at most 32 bytes with the terminator, so an extreme duration is cut short
    // and cannot overrun the buffer.
    std::snprintf(buf, sizeof buf, ", %.3f s", last.seconds);
    out += buf;
    out += "</small>";
  } else {
    out += "<td class=\"time\">&mdash;";
  }
  TimeCell(out, runs != nullptr && runs->last_success
                    ? std::optional<std::time_t>(Seconds(*runs->last_success))
                    : std::nullopt,
           at);
  out += "<td class=\"num\">" + std::to_string(runs != nullptr ? runs->consecutive_failures : 0);
  out += "<td class=\"num\">" + std::to_string(runs != nullptr ? runs->in_flight : 0);
  if (runs != nullptr && runs->oldest_in_flight) {
    // The cast drops the fraction: 61.9 seconds in flight shows as 61 s.
    out += "<br><small>oldest " +
           std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                              now - *runs->oldest_in_flight)
                              .count()) +
           " s</small>";
  }
  // The err class keeps white space, so the line feeds and tabs that AppendHtmlEscaped lets
  // through show as they stand in the error.
  out += "<td><div class=\"err\">";
  if (runs != nullptr && runs->last_run && runs->last_run->error) {
    Text(out, *runs->last_run->error);
  }
  out += "</div></tr>\n";
}

}  // namespace

void AppendHtmlEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // A length of 0 means that no valid sequence starts here. One byte is then replaced and the
      // scan goes on at the next, so the bytes FF FE give two replacement characters. A valid
      // sequence is copied whole, which keeps `i` at the start of a character.
      const std::size_t n = platform::text::Utf8SequenceLength(text, i);
      if (n == 0) {
        out += kReplacement;
        ++i;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      // With both kinds of quote replaced, the result also fits inside a quoted attribute value.
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '\t':
      case '\n': out += static_cast<char>(c); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += kReplacement;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

std::string StatusHtml(const Board::View& view, const Selection& selection,
                       const PageQuery& query, WallTime now) {
  const std::time_t at = Seconds(now);
  std::string out;
  // A rough size to save reallocations, not a limit: 50 rows reserve 4096 + 51200 = 55296 bytes.
  out.reserve(4096 + 1024 * selection.rows.size());
  out += "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
         "<title>prom2kivo status</title><style>";
  out += kStyle;
  out += "</style></head><body>\n<header><h1>prom2kivo status</h1><p class=\"meta\">version ";
  Text(out, view.version);
  out += " &middot; started ";
  Text(out, Shown(Seconds(view.started)));
  out += " &middot; configuration <code>";
  Text(out, view.config.file);
  out += "</code> loaded ";
  Text(out, Shown(Seconds(view.config.loaded)));
  switch (view.config.reload) {
    case ReloadResult::kNone: out += " &middot; not reloaded"; break;
    case ReloadResult::kSuccess:
      out += " &middot; last reload succeeded ";
      // reload_at has a value here because Board::Reloaded sets it together with the result, under
      // the lock that Look takes to copy both. Code that sets one without the other would break
      // this.
      Text(out, Shown(Seconds(*view.config.reload_at)));
      break;
    case ReloadResult::kFailure:
      out += " &middot; <span class=\"bad\">last reload failed ";
      Text(out, Shown(Seconds(*view.config.reload_at)));
      out += ": ";
      Text(out, view.config.reload_error);
      out += "</span>";
      break;
  }
  // Without a leader election `leader` is empty and the header says nothing of it.
  if (view.leader) {
    out += *view.leader ? " &middot; leader" : " &middot; <span class=\"bad\">standby</span>";
  }
  out += "</p></header>\n<nav>";
  std::size_t total = 0;
  for (std::size_t n : selection.counts) total += n;
  out += "<a href=\"?state=\"";
  if (!query.state) out += " class=\"here\"";
  out += ">all<b>" + std::to_string(total) + "</b></a>";
  // Trouble first, as the rows are.
  constexpr State kShown[] = {State::kFailing, State::kStalled, State::kOk,
                              State::kWaiting, State::kNever,   State::kStandby};
  // A state missing from this list would get no link, though its entries still count in the total
  // above.
  for (State s : kShown) {
    const std::size_t n = selection.counts[static_cast<std::size_t>(s)];
    // A state without entries is left out unless it is the one asked for, so that the reader still
    // sees which filter is on. With no filter the comparison holds for every state, and all empty
    // ones are left out.
    if (n == 0 && query.state != s) continue;
    out += "<a class=\"";
    out += StateName(s);
    if (query.state == s) out += " here";
    out += "\" href=\"" + Href(s, 0) + "\">";
    out += StateName(s);
    out += "<b>" + std::to_string(n) + "</b></a>";
  }
  out += "</nav>\n<p class=\"paging\">";
  if (selection.rows.empty()) {
    out += "No entries";
    if (query.state) {
      out += " in state ";
      out += StateName(*query.state);
    }
    out += ".";
  } else {
    // Offsets count from 0 and the text from 1: offset 50 with 50 rows of 120 reads "Rows 51–100
    // of 120".
    out += "Rows " + std::to_string(query.offset + 1) + "&ndash;" +
           std::to_string(query.offset + selection.rows.size()) + " of " +
           std::to_string(selection.matching) + ", failing and stalled first.";
  }
  if (query.offset > 0) {
    // The offset is unsigned, so the subtraction is made only when it cannot wrap: offset 30 with
    // limit 50 goes back to 0, and offset 100 to 50.
    const std::size_t back = query.offset > query.limit ? query.offset - query.limit : 0;
    out += "<a href=\"" + Href(query.state, back) + "\">&larr; previous</a>";
  }
  // Steps by the rows shown, not by the limit. With 120 matching, offset 50 and 50 rows link to
  // 100; there the last 20 rows reach 120 and no link follows.
  if (query.offset + selection.rows.size() < selection.matching) {
    out += "<a href=\"" + Href(query.state, query.offset + selection.rows.size()) +
           "\">next &rarr;</a>";
  }
  out += "</p>\n<table><thead><tr><th>State<th>Line<th>Entry<th>Link / source<th>Sites"
         "<th>Cron<th>Next run<th>Last run<th>Last success<th>Failures in a row"
         "<th>In flight<th>Last error</tr></thead><tbody>\n";
  for (const Row& row : selection.rows) AppendRow(out, row, now);
  out += "</tbody></table>\n<footer>Made ";
  Text(out, Shown(at));
  // The link is relative, so it still works when the page is served under a path prefix: from
  // /x/status it leads to /x/api/v1/status.
  out += ". The same as JSON: <a href=\"api/v1/status\">/api/v1/status</a>.</footer>\n"
         "</body></html>\n";
  return out;
}

}  // namespace status

/*
 * Writes the status as one JSON object, appended piece by piece to a string without a tree in
 * between. StatusJson gives the service, its configuration, the counts and the paging, then calls
 * Entry for each selected row. Texts go through AppendQuoted, and values that are not known are
 * written as null, so the keys are the same for each entry.
 */
#include "internal/status/json.h"

#include <cstdio>

#include "internal/platform/json/escape.h"
#include "internal/platform/metrics/recorder.h"

namespace status {
namespace {

using platform::json::AppendQuoted;

// Writes no comma: the caller puts one before each key but the first of an object.
void Key(std::string& out, std::string_view key) {
  AppendQuoted(out, key);
  out += ':';
}

void Time(std::string& out, std::optional<WallTime> t) {
  if (!t) {
    out += "null";
    return;
  }
  AppendQuoted(out, TimeText(*t));
}

void Seconds(std::string& out, double seconds) {
  char buf[32];
  // A negative duration, as when the clock is set back during a run, is written as 0.000.
  // Otherwise three decimals: 1.5 gives 1.500.
  std::snprintf(buf, sizeof buf, "%.3f", seconds < 0 ? 0.0 : seconds);
  out += buf;
}

std::string_view ReloadName(ReloadResult r) {
  switch (r) {
    case ReloadResult::kSuccess: return "success";
    case ReloadResult::kFailure: return "failure";
    case ReloadResult::kNone: break;
  }
  return "none";
}

void Entry(std::string& out, const Row& row, WallTime now) {
  const Descriptor& d = *row.listed->entry;
  // Null when the row has no runs; the run fields below then become null or 0 and none is left
  // out.
  const RunSnapshot* runs = row.runs ? &*row.runs : nullptr;
  out += '{';
  Key(out, "kind");
  AppendQuoted(out, d.kind);
  out += ",\"index\":" + std::to_string(d.index);
  out += ",\"line\":";
  out += d.line != 0 ? std::to_string(d.line) : "null";
  out += ',';
  Key(out, "id");
  AppendQuoted(out, d.id);
  out += ',';
  Key(out, "linkid");
  AppendQuoted(out, d.linkid);
  out += ',';
  Key(out, "source");
  AppendQuoted(out, d.source);
  out += ",\"siteuuids\":[";
  for (std::size_t i = 0; i < d.siteuuids.size(); ++i) {
    if (i > 0) out += ',';
    AppendQuoted(out, d.siteuuids[i]);
  }
  out += "],";
  Key(out, "cron");
  AppendQuoted(out, d.cron);
  out += ',';
  Key(out, "state");
  AppendQuoted(out, StateName(row.state));
  out += ",\"next_run\":";
  // The same rule as on the HTML page: an instance on standby names no next run.
  const std::optional<std::time_t> next =
      row.state == State::kStandby ? std::nullopt : NextRun(d, runs, now);
  if (next) {
    AppendQuoted(out, TimeText(*next));
  } else {
    out += "null";
  }
  out += ",\"last_run\":";
  if (runs != nullptr && runs->last_run) {
    const LastRun& last = *runs->last_run;
    out += "{\"start\":";
    Time(out, last.start);
    out += ",\"seconds\":";
    Seconds(out, last.seconds);
    out += ",\"result\":";
    AppendQuoted(out, platform::metrics::RunResultName(last.result));
    out += ",\"error\":";
    if (last.error) {
      AppendQuoted(out, *last.error);
    } else {
      out += "null";
    }
    out += '}';
  } else {
    out += "null";
  }
  out += ",\"last_success\":";
  Time(out, runs != nullptr ? runs->last_success : std::nullopt);
  out += ",\"consecutive_failures\":" +
         std::to_string(runs != nullptr ? runs->consecutive_failures : 0);
  out += ",\"in_flight\":" + std::to_string(runs != nullptr ? runs->in_flight : 0);
  out += ",\"oldest_in_flight_seconds\":";
  if (runs != nullptr && runs->oldest_in_flight) {
    // Counted as a double to keep the fraction, where the page shows whole seconds.
    Seconds(out, std::chrono::duration<double>(now - *runs->oldest_in_flight).count());
  } else {
    out += "null";
  }
  out += '}';
}

}  // namespace

std::string StatusJson(const Board::View& view, const Selection& selection,
                       const PageQuery& query, WallTime now) {
  std::string out;
  out.reserve(1024 + 512 * selection.rows.size());
  out += '{';
  Key(out, "version");
  AppendQuoted(out, view.version);
  out += ",\"started\":";
  Time(out, view.started);
  out += ",\"config\":{";
  Key(out, "file");
  AppendQuoted(out, view.config.file);
  out += ",\"loaded\":";
  Time(out, view.config.loaded);
  out += ",\"reload\":{\"result\":";
  AppendQuoted(out, ReloadName(view.config.reload));
  out += ",\"at\":";
  Time(out, view.config.reload_at);
  out += ",\"error\":";
  // The error goes with a failed reload alone, so null means that there was no failure, and a
  // failure without a text still gives "".
  if (view.config.reload == ReloadResult::kFailure) {
    AppendQuoted(out, view.config.reload_error);
  } else {
    out += "null";
  }
  out += "}},\"leader\":";
  // Three values: null means that there is no leader election, which differs from false, a
  // standby.
  out += view.leader ? (*view.leader ? "true" : "false") : "null";
  out += ",\"counts\":{";
  // Each state is listed, also those with a count of 0, in the order of the enum, whose values
  // index the counts.
  for (std::size_t i = 0; i < kStates; ++i) {
    if (i > 0) out += ',';
    Key(out, StateName(static_cast<State>(i)));
    out += std::to_string(selection.counts[i]);
  }
  // The size of the whole published list, whereas "matching" comes from the selection. View
  // promises that `entries` is never null.
  out += "},\"total\":" + std::to_string(view.entries->size());
  out += ",\"matching\":" + std::to_string(selection.matching);
  out += ",\"offset\":" + std::to_string(query.offset);
  out += ",\"limit\":" + std::to_string(query.limit);
  out += ",\"entries\":[";
  for (std::size_t i = 0; i < selection.rows.size(); ++i) {
    if (i > 0) out += ',';
    Entry(out, selection.rows[i], now);
  }
  out += "]}";
  return out;
}

}  // namespace status

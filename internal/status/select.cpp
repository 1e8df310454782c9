#include "internal/status/select.h"

#include <ctime>

#include "internal/platform/text/local_time.h"

namespace status {
namespace {

bool Troubled(State s) { return s == State::kFailing || s == State::kStalled; }

}  // namespace

Selection Select(const Board::View& view, const PageQuery& query, Order order, WallTime now) {
  const std::vector<Listed>& entries = *view.entries;
  const bool standby = view.leader.has_value() && !*view.leader;
  Selection out;
  // One byte per entry: the states of 100,000 entries cost 100 KB, their
  // run states are read again only for the page's rows.
  std::vector<State> states(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Listed& e = entries[i];
    if (e.runs) {
      const RunSnapshot runs = e.runs->Read();
      states[i] = StateOf(*e.entry, &runs, standby, now);
    } else {
      states[i] = StateOf(*e.entry, nullptr, standby, now);
    }
    ++out.counts[static_cast<std::size_t>(states[i])];
  }
  std::vector<std::size_t> picked;
  const auto take = [&](auto wanted) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (query.state && states[i] != *query.state) continue;
      if (!wanted(states[i])) continue;
      if (out.matching++ < query.offset) continue;
      if (picked.size() < query.limit) picked.push_back(i);
    }
  };
  if (order == Order::kTroubleFirst) {
    take([](State s) { return Troubled(s); });
    take([](State s) { return !Troubled(s); });
  } else {
    take([](State) { return true; });
  }
  out.rows.reserve(picked.size());
  for (std::size_t i : picked) {
    Row row;
    row.listed = &entries[i];
    if (entries[i].runs) row.runs = entries[i].runs->Read();
    row.state = StateOf(*row.listed->entry, row.runs ? &*row.runs : nullptr, standby, now);
    out.rows.push_back(std::move(row));
  }
  return out;
}

std::string TimeText(std::time_t t) {
  return platform::text::FormatLocalTime(t, platform::text::ZeroOffset::kZ);
}

std::string TimeText(WallTime t) { return TimeText(std::chrono::system_clock::to_time_t(t)); }

}  // namespace status

// The entries one status answer shows: every entry's state counted, those
// that match the query's state ordered and cut to the query's page, each
// with its run state read once.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "internal/status/board.h"
#include "internal/status/query.h"

namespace status {

struct Row {
  const Listed* listed = nullptr;  // in the View's list
  std::optional<RunSnapshot> runs;  // none for an entry that never runs
  State state = State::kWaiting;
};

struct Selection {
  std::array<std::size_t, kStates> counts{};  // every entry, by state
  std::size_t matching = 0;                   // entries in the query's state
  std::vector<Row> rows;                      // the page of those
};

enum class Order : std::uint8_t {
  kFile,          // the file's order
  kTroubleFirst,  // failing and stalled entries first, each group in file order
};

// Selects from `view` at `now`. Reads each entry's run state once to count
// it, and the page's rows once more. Pure but for those reads; thread-safe.
Selection Select(const Board::View& view, const PageQuery& query, Order order, WallTime now);

// `t` as RFC 3339 in the host's zone with whole seconds: "Z" for UTC, else
// the offset as +hh:mm or -hh:mm. Thread-safe.
std::string TimeText(std::time_t t);
std::string TimeText(WallTime t);

}  // namespace status

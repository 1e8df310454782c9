/*
 * Turns the job rows into a table of text cells, heading included, then measures the columns and
 * writes the padded lines.
 */
#include "cmd/check/listing.h"

#include <algorithm>
#include <array>

#include "cmd/check/check.h"
#include "cmd/check/one_line.h"

namespace check {

std::string FormatJobs(const std::vector<JobRow>& rows) {
  if (rows.empty()) return "";
  using Cells = std::array<std::string, 5>;
  std::vector<Cells> table = {{"KIND", "LINE", "NAME", "SCHEDULE", "NEXT RUNS"}};
  for (const JobRow& row : rows) {
    std::string next;
    // A job that runs but has no listed times keeps a blank cell.
    if (!row.runs) next = "never";
    for (const std::time_t t : row.next) {
      if (!next.empty()) next += ' ';
      next += LocalTime(t);
    }
    table.push_back({row.kind, std::to_string(row.line), row.name.empty() ? "-" : OneLine(row.name),
                     OneLine(row.schedule), next});
  }
  // The fifth column ends the line, so it is neither measured nor padded.
  std::array<std::size_t, 4> width{};
  for (const Cells& cells : table) {
    for (std::size_t i = 0; i < width.size(); ++i) width[i] = std::max(width[i], cells[i].size());
  }
  std::string out;
  for (const Cells& cells : table) {
    for (std::size_t i = 0; i < width.size(); ++i) {
      out += cells[i];
      // With "callStats" as widest kind, "links" gets 9 - 5 + 2 = 6 blanks; no cell exceeds its
      // width, so the unsigned subtraction cannot wrap.
      out.append(width[i] - cells[i].size() + 2, ' ');
    }
    out += cells[4];
    out += '\n';
  }
  return out;
}

}  // namespace check

// The checker's job listing: one short line per job, its columns aligned
// under a heading, for an operator to read at a glance.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace check {

struct JobRow {
  std::string kind;      // "links" or "callStats"
  std::uint32_t line = 1;
  // The entry's name as its metrics label gives it: the link id for links,
  // the source for call statistics; may be empty.
  std::string name;
  std::string schedule;  // the cron expression as written
  bool runs = true;      // false: the schedule is refused or never fires
  std::vector<std::time_t> next;
};

// The rows under the heading "KIND LINE NAME SCHEDULE NEXT RUNS", each
// column padded to its widest cell and two blanks apart; an empty name is
// "-", line breaks are escaped, the fire times are LocalTime's, a job that
// never runs says "never". Empty for no rows. Pure (reads the local zone).
std::string FormatJobs(const std::vector<JobRow>& rows);

}  // namespace check

// How the status page describes an entry of the plan: its kind, place,
// line, identity, names and schedule, every text scrubbed with the entry's
// own scrubber as its log lines are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/plan/plan.h"
#include "internal/platform/cron/verdict.h"
#include "internal/status/board.h"

namespace svc {

// The entry's identity as its metrics label it (plan/identity.h).
std::string EntryId(const plan::Identity& identity);

// The descriptions of a link and of a call-statistics entry at `index` of
// their list, written at `line` (0: not known), whose cron expression got
// `verdict` (the plan's). Reads no file and no variable.
status::Descriptor Describe(const plan::Link& link, std::size_t index, std::uint32_t line,
                            const platform::cron::Verdict& verdict);
status::Descriptor Describe(const plan::CallStat& stat, std::size_t index, std::uint32_t line,
                            const platform::cron::Verdict& verdict);
// The same with the schedule already known (a kept entry that moved).
status::Descriptor Describe(const plan::Link& link, std::size_t index, std::uint32_t line,
                            std::optional<platform::cron::Schedule> schedule, bool never);
status::Descriptor Describe(const plan::CallStat& stat, std::size_t index, std::uint32_t line,
                            std::optional<platform::cron::Schedule> schedule, bool never);

}  // namespace svc

// How the status page describes an entry of the configuration: its kind,
// place, line, identity, names and schedule, every text scrubbed of the
// entry's secrets as its log lines are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/appconfig/config.h"
#include "internal/platform/cron/verdict.h"
#include "internal/status/board.h"

namespace svc {

// The entry's identity as its metrics label it: its place in its list.
std::string EntryId(std::string_view kind, std::size_t index);

// The descriptions of a link and of a call-statistics entry at `index` of
// their list, written at `line` (0: not known), whose cron expression got
// `verdict`. Reads the password files and the environment for the secrets.
status::Descriptor Describe(const appconfig::Link& link, std::size_t index, std::uint32_t line,
                            const platform::cron::Verdict& verdict);
status::Descriptor Describe(const appconfig::CallStat& stat, std::size_t index,
                            std::uint32_t line, const platform::cron::Verdict& verdict);
// The same with the schedule already known (a kept entry that moved).
status::Descriptor Describe(const appconfig::Link& link, std::size_t index, std::uint32_t line,
                            std::optional<platform::cron::Schedule> schedule, bool never);
status::Descriptor Describe(const appconfig::CallStat& stat, std::size_t index,
                            std::uint32_t line, std::optional<platform::cron::Schedule> schedule,
                            bool never);

}  // namespace svc

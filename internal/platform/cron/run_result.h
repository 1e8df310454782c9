// How a run of a scheduled job ended: what the scheduler reports to a
// job's hooks and what the service's metrics count.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::cron {

// kFault: an exception escaped the run and the fault guard caught it.
// kSkipped: the run was due but not started, too many runs of its job
// being in flight. kStopped: the run was ended on purpose before it was
// done (the service's: its instance no longer leads, so it may not send).
enum class RunResult : std::uint8_t { kSuccess, kFailure, kFault, kSkipped, kStopped };

inline constexpr std::size_t kRunResults = 5;

}  // namespace platform::cron

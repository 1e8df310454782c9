// The body of one run of a call-statistics job.
#pragma once

#include "internal/appconfig/config.h"
#include "internal/platform/error/result.h"

namespace callStats {

// For each node in order: three queries, one call document delivered to each
// export target. Returns the first error unchanged; throws
// platform::AbnormalEnd when a result is a scalar or a matrix.
[[nodiscard]] platform::Status Worker(appconfig::CallStat stat, bool debug);

}  // namespace callStats

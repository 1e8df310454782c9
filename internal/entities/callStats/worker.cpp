// Placeholder until the worker is built.
#include "internal/entities/callStats/worker.h"

namespace callStats {
platform::Status Worker(appconfig::CallStat , bool) { return platform::Fail("not implemented"); }
}  // namespace callStats

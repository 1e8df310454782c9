// Placeholder until the worker is built.
#include "internal/entities/links/worker.h"

namespace links {
platform::Status Worker(appconfig::Link , bool) { return platform::Fail("not implemented"); }
}  // namespace links

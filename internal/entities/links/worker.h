// The body of one run of a link-status job.
#pragma once

#include "internal/appconfig/config.h"
#include "internal/platform/error/result.h"

namespace links {

// Queries the link's Prometheus server once and delivers one link document
// to each export target in order. Returns the first error unchanged; throws
// platform::AbnormalEnd when the result is a scalar or a matrix.
[[nodiscard]] platform::Status Worker(appconfig::Link link, bool debug);

}  // namespace links

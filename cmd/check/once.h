// The checker's dry run: every job of the configuration run once for real
// against its Prometheus, with each document printed (method, full URL with
// the password masked, then the exact JSON text) instead of being sent.
#pragma once

#include "internal/appconfig/config.h"

namespace check {

// Runs every job of `config` once, in file order, links first: each query
// goes to its Prometheus; each document is printed on standard output as
// "<METHOD> <full URL, password shown as ***>" and then its exact JSON text
// on a line of its own, and nothing is sent to any export target. A run
// that fails (or faults) gets one line on standard error, "once: " and then
// the job and the error as the run-failure line gives them. Returns the exit status
// the checker adds to its own: 0 when every run succeeded, 1 otherwise.
int RunOnce(const appconfig::AppConfig& config);

}  // namespace check

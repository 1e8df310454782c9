// The checker's dry run: every job of the configuration run once for real
// against its Prometheus, with each document printed (method, full URL with
// the password masked, then the exact JSON text) instead of being sent.
#pragma once

#include "internal/appconfig/config.h"

namespace check {

// Runs every job of `config` once. Returns the exit status the checker adds
// to its own: 0 when every run succeeded, 1 otherwise.
int RunOnce(const appconfig::AppConfig& config);

}  // namespace check

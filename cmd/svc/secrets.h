// The secrets a job's log lines must not show (secrets.h under
// internal/platform/secret says what counts): every export target's auth
// password and Base64 credentials, the credentials in the Prometheus address
// and in every target's Url, and those in the proxy variables. Pure apart
// from reading the environment; thread-safe.
#pragma once

#include "internal/appconfig/config.h"
#include "internal/platform/secret/secrets.h"

namespace svc {

platform::secret::Secrets Secrets(const appconfig::Link& link);
platform::secret::Secrets Secrets(const appconfig::CallStat& stat);

}  // namespace svc

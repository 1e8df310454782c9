// The secrets that lines about a configuration entry must not show (secrets.h
// under internal/platform/secret says what counts and in which forms): taken
// from the fields that the record tables (schema.h) mark, so that a field
// added there is scrubbed as well as masked. A URL field gives the
// credentials in its user information and its key-like query values; a
// secret field gives itself, and with the user field of its record the
// Base64 token of basic authorization; a secret file field gives what the
// file holds now, in the same forms. The proxy variables' credentials are
// added too, and every password the process has read from a file so far
// (platform/secret/learned.h). Reads the environment and the password files;
// thread-safe.
#pragma once

#include "internal/appconfig/config.h"
#include "internal/platform/secret/secrets.h"

namespace appconfig {

platform::secret::Secrets Secrets(const Link& link);
platform::secret::Secrets Secrets(const CallStat& stat);
// Every entry's, and those of the obsolete list, of the leaderElection
// endpoints and of the proxy variables.
platform::secret::Secrets Secrets(const AppConfig& config);

}  // namespace appconfig

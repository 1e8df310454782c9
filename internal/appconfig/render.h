// Renders a configuration entry for the run-failure line and the checker's
// listing: a record as "{Field:value Field:value}" with its fields in
// declaration order (the record tables in schema.h), a text as it stands (no
// quotes, no escapes), a list as "[a b]". Passwords never show: every Auth
// password renders as eight asterisks, and so does the password in the user
// information of the Prometheus address and of each target's Url. An Auth
// with a password file shows its path as " PasswordFile:<path>" after the
// password; one without shows no such field. So does a target's
// timeout: " Timeout:<as written>" after its Auth, only when it has one.
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/appconfig/config.h"

namespace appconfig {

std::string Render(const Link& link);
std::string Render(const CallStat& stat);

// `url` as written, except that the password of its user information, when
// there is one, is replaced by "********"; a URL that does not parse shows
// only its scheme and host, or "<unparsable URL>" (http::MaskUrl).
std::string MaskUrlPassword(std::string_view url);

}  // namespace appconfig

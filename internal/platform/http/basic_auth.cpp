/*
 * Joins user and password into one string, then encodes it whole as a header value.
 */
#include "internal/platform/http/basic_auth.h"

#include "internal/platform/text/base64.h"

namespace platform::http {

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string credentials;
  credentials.reserve(user.size() + 1 + password.size());
  credentials += user;
  // Receivers split at the first colon, so user must contain none; password may.
  credentials.push_back(':');
  credentials += password;
  return "Basic " + text::Base64(credentials);
}

}  // namespace platform::http

// The value of a basic-authentication Authorization header. Pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// "Basic " + the Base64 (platform/text/base64.h) of user ":" password; an
// empty user and password still give a value ("Basic Og==").
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace platform::http

// The value of a basic-authentication Authorization header. Pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// Standard Base64 (RFC 4648 alphabet, padded with '=').
std::string Base64(std::string_view bytes);

// "Basic " + Base64(user ":" password); an empty user and password still
// give a value ("Basic Og==").
std::string BasicAuth(std::string_view user, std::string_view password);

}  // namespace platform::http

// The frame of every error text of an exchange that got no answer. Pure and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// `<Method> "<url>": <cause>`, where <Method> has only its first letter in
// capitals ("Post" for POST) and the URL is quoted with any password shown
// as *** (DisplayUrl in url.h).
std::string ErrorFrame(std::string_view method, std::string_view url, std::string_view cause);

}  // namespace platform::http

// Status texts for answers that carry no reason phrase of their own (HTTP/2
// and later): the code, a blank and the phrase registered for the code.
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform::http {

// The registered reason phrase of `code` ("Not Found" for 404), or "" for a
// code without one.
std::string_view ReasonPhrase(long code);

// "404 Not Found"; only the code ("599") when there is no phrase.
std::string StandardStatusText(long code);

}  // namespace platform::http

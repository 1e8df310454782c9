// application/x-www-form-urlencoded escaping, as the query step sends its
// form. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Appends `text` to `out` with unreserved bytes (letters, digits, -._~) as
// they are, the blank as '+', and every other byte as %XX in upper-case hex.
void AppendFormEscaped(std::string& out, std::string_view text);

}  // namespace platform::text

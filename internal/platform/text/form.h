// Percent escapes: application/x-www-form-urlencoded escaping, as the query
// step sends its form, and the decoding of escaped text (a form's fields, a
// URL's user information). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Appends `text` to `out` with unreserved bytes (letters, digits, -._~) as
// they are, the blank as '+', and every other byte as %XX in upper-case hex.
void AppendFormEscaped(std::string& out, std::string_view text);

// `text` with every %XX escape (either case of hex digit) turned into its
// byte and, when `plus_is_blank` (a form's fields), every '+' into a blank;
// a '%' that starts no escape stays as written.
std::string PercentDecode(std::string_view text, bool plus_is_blank);

}  // namespace platform::text

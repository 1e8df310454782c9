// Percent escapes: application/x-www-form-urlencoded escaping, as the query
// step sends its form, the decoding of escaped text (a form's fields, a
// URL's user information), and the splitting of a query part into its
// fields. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::text {

// Appends `text` to `out` with unreserved bytes (letters, digits, -._~) as
// they are, the blank as '+', and every other byte as %XX in upper-case hex.
void AppendFormEscaped(std::string& out, std::string_view text);

// `text` with every %XX escape (either case of hex digit) turned into its
// byte and, when `plus_is_blank` (a form's fields), every '+' into a blank;
// a '%' that starts no escape stays as written.
std::string PercentDecode(std::string_view text, bool plus_is_blank);

// One field of a query part as written, still escaped: the name before the
// first '=', and what follows it, or no value where there is no '='.
struct QueryField {
  std::string_view name;
  std::optional<std::string_view> value;
};

// The fields of `query` (a URL's query part without the '?' and without the
// fragment), in order: the pieces between '&'s, empty ones skipped. The
// views point into `query`.
std::vector<QueryField> SplitQuery(std::string_view query);

}  // namespace platform::text

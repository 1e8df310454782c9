// How the checker shows an address or URL from the file in its problem
// lines: as written, with the password of its user information masked.
// The service's own rendering shows a URL that does not parse as its scheme
// and host only, which hides the very part that does not parse; the checker
// names that part. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace check {

// `url` as written with its password shown as "********": for a URL that
// parses, the password it sends (appconfig::MaskUrlPassword); for one that
// does not, everything after the first ":" of the user information, which
// runs to the last "@" of the text, so that a password holding ":" or "@"
// stays hidden whole.
std::string ShownUrl(std::string_view url);

// `shown` (a ShownUrl) with the value of each key=value of its query, and
// each part without "=", shown as "***": a query often carries a key. The
// query runs from the first "?" to the first "#" after it.
std::string MaskQueryValues(std::string_view shown);

}  // namespace check

// JSON string escaping shared by the export document and the structured log.
//
// Escapes: \" \\ \n \r \t; \u00xx (lower-case hex) for other bytes below 0x20
// and for < > &; \u2028 and \u2029; one \ufffd for every byte that does not
// start a valid UTF-8 sequence (stray continuation, invalid lead, truncated,
// overlong or surrogate). Everything else, 0x7F and '/' included, is copied.
// Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace platform::json {

// Appends `text` escaped, without the surrounding quotes, to `out`.
void AppendEscaped(std::string& out, std::string_view text);

// Appends `text` escaped and in double quotes to `out`.
inline void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendEscaped(out, text);
  out.push_back('"');
}

}  // namespace platform::json

// UTF-8 validation shared by the JSON escaper and the message quoting.
#pragma once

#include <cstddef>
#include <string_view>

namespace platform::text {

// Length (2..4) of the valid UTF-8 sequence for a character above U+007F
// that starts at s[i], or 0 when none starts there: a stray continuation
// byte, an invalid lead byte, or the first byte of a truncated, overlong or
// surrogate sequence (or one above U+10FFFF). Pure and thread-safe.
size_t Utf8SequenceLength(std::string_view s, size_t i);

}  // namespace platform::text

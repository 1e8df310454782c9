// Double-quoted rendering of a text for messages ("invalid boolean value
// \"yes\" ..."), so that a value holding quotes, line breaks or stray bytes
// still reads as one unambiguous token on one line.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Returns `text` in double quotes. Quotes and backslashes get a backslash;
// \a \b \f \n \r \t \v stand for those controls; other ASCII controls and DEL
// become \xNN, the C1 controls U+0080..U+009F become \u00NN, and every byte
// that is not part of valid UTF-8 becomes \xNN (lower-case hex throughout).
// Everything else is copied. Pure and thread-safe.
std::string Quote(std::string_view text);

}  // namespace platform::text

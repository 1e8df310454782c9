// Double-quoted rendering of a text for messages ("invalid boolean value
// \"yes\" ..."), so that a value holding quotes, line breaks or stray bytes
// still reads as one unambiguous token on one line.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Which characters Quote escapes besides quotes and backslashes.
enum class QuoteStyle {
  // This system's own messages: \a \b \f \n \r \t \v stand for those
  // controls; other ASCII controls and DEL become \xNN, the C1 controls
  // U+0080..U+009F become \u00NN, and every byte that is not part of valid
  // UTF-8 becomes \xNN.
  kMessage,
  // Names and values taken from a Prometheus answer, whose error texts are
  // fixed in this form: only \n \r \t are named, every other ASCII control
  // and DEL becomes \xNN, and bytes from 0x80 up are copied as they are.
  kAsciiControls,
};

// Returns `text` in double quotes. Quotes and backslashes get a backslash;
// controls and stray bytes are escaped as `style` says (lower-case hex
// throughout). Everything else is copied. Pure and thread-safe.
std::string Quote(std::string_view text, QuoteStyle style = QuoteStyle::kMessage);

}  // namespace platform::text

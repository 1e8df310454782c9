/*
 * Renders arbitrary bytes as one double-quoted, printable line for error messages. Quote walks the
 * text once: ASCII goes through a switch of escapes, and bytes from 0x80 up are first checked by
 * SequenceLength. Well-formed UTF-8 is copied as it stands, except for the control characters
 * U+0080 to U+009F, while malformed bytes are shown in hex.
 */
#include "internal/platform/flags/quote.h"

#include <cstdint>

namespace platform::flags {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length (2..4) of the valid UTF-8 sequence at s[i], or 0 when none starts
// there (stray continuation, invalid lead, truncated, overlong, surrogate).
size_t SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<uint8_t>(s[i]);
  size_t n;
  // These bounds apply to the second byte only. Narrowing them rejects overlong forms (E0 80 80),
  // surrogates (ED A0 80) and code points above U+10FFFF (F4 90 80 80).
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past the end of a truncated sequence.
  if (i + n > s.size()) return 0;
  const auto b1 = static_cast<uint8_t>(s[i + 1]);
  if (b1 < lo || b1 > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    const auto b = static_cast<uint8_t>(s[i + k]);
    if (b < 0x80 || b > 0xBF) return 0;
  }
  return n;
}

void AppendHexByte(std::string& out, std::string_view prefix, uint8_t b) {
  out += prefix;
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x80) {
      const size_t n = SequenceLength(text, i);
      if (n == 0) {
        AppendHexByte(out, "\\x", b);
        // Skips just the one bad byte, so a valid sequence right behind it is still recognised.
        ++i;
      } else if (b == 0xC2 && static_cast<uint8_t>(text[i + 1]) <= 0x9F) {
        AppendHexByte(out, "\\u00", static_cast<uint8_t>(text[i + 1]));
        i += n;
      } else {
        out.append(text.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (b < 0x20 || b == 0x7F) {
          AppendHexByte(out, "\\x", b);
        } else {
          out.push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::flags

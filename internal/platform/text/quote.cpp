/*
 * Walks the text once, writing it between double quotes. In the kMessage style, bytes from 0x80 up
 * are handled first, as whole UTF-8 sequences; all other bytes pass through one chain that tries a
 * backslash, a letter escape, hex and then a plain copy.
 */
#include "internal/platform/text/quote.h"

#include <cstdint>

#include "internal/platform/text/utf8.h"

namespace platform::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string& out, std::string_view prefix, uint8_t b) {
  out += prefix;
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

// The letter of the backslash escape that stands for control `b`, or 0 when
// `style` writes it in hex.
char EscapeLetter(uint8_t b, QuoteStyle style) {
  switch (b) {
    case '\n': return 'n';
    case '\r': return 'r';
    case '\t': return 't';
    default: break;
  }
  // Outside kMessage the remaining controls fall through to hex, so a bell becomes \x07 instead of
  // \a.
  if (style != QuoteStyle::kMessage) return 0;
  switch (b) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\f': return 'f';
    case '\v': return 'v';
    default: return 0;
  }
}

}  // namespace

std::string Quote(std::string_view text, QuoteStyle style) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x80 && style == QuoteStyle::kMessage) {
      const size_t n = Utf8SequenceLength(text, i);
      if (n == 0) {
        // Only one byte is consumed, so a valid sequence starting right after the bad byte is
        // still recognised.
        AppendHexByte(out, "\\x", b);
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
    if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (const char letter = EscapeLetter(b, style); letter != 0) {
      out.push_back('\\');
      out.push_back(letter);
    } else if (b < 0x20 || b == 0x7F) {
      AppendHexByte(out, "\\x", b);
    } else {
      out.push_back(static_cast<char>(b));
    }
    ++i;
  }
  out.push_back('"');
  return out;
}

}  // namespace platform::text

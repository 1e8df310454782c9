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

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<uint8_t>(text[i]);
    if (b >= 0x80) {
      const size_t n = Utf8SequenceLength(text, i);
      if (n == 0) {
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

}  // namespace platform::text

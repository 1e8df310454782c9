/*
 * Appends text to `out` escaped for the inside of a JSON string, without the surrounding quotes.
 * AppendEscaped scans byte by byte but copies unescaped stretches whole, so flush has to run
 * before each escape is written to keep the output in order.
 */
#include "internal/platform/json/escape.h"

#include <array>
#include <cstdint>

#include "internal/platform/text/utf8.h"

namespace platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// For every ASCII byte: 0 copy as is, 1 needs an escape.
constexpr std::array<uint8_t, 128> kNeedsEscape = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = 1;
  return t;
}();

}  // namespace

void AppendEscaped(std::string& out, std::string_view s) {
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flush = [&](size_t end) {
    if (end > start) out.append(s.data() + start, end - start);
  };
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      if (!kNeedsEscape[c]) {
        ++i;
        continue;
      }
      flush(i);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    const size_t n = text::Utf8SequenceLength(s, i);
    // Only one byte is skipped, so scanning resumes at the very next one.
    if (n == 0) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9; masking the lowest bit matches both.
    if (n == 3 && c == 0xE2 && static_cast<uint8_t>(s[i + 1]) == 0x80 &&
        (static_cast<uint8_t>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      out += (static_cast<uint8_t>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
      start = i + 3;
    }
    i += n;
  }
  flush(s.size());
}

}  // namespace platform::json

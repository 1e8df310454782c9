// The JSON escaper: in quotes, its output is a JSON string that simdjson
// reads back as the input, each byte that does not start a valid UTF-8
// sequence replaced by U+FFFD; and it holds no control byte, no < > &, and
// no raw U+2028 or U+2029.

#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/platform/json/escape.h"

namespace {

// Length of the valid UTF-8 sequence at the start of `s` (shortest form, no
// surrogates, at most U+10FFFF), or 0. Written apart from the escaper's own
// validator, as the oracle.
std::size_t ValidSequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned cp = ((c & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned cp = ((c & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                        (b(3) & 0x3Fu);
    return cp >= 0x10000 && cp <= 0x10FFFF ? 4 : 0;
  }
  return 0;
}

std::string WithReplacements(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    const std::size_t n = ValidSequence(s);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(1);
    } else {
      out += s.substr(0, n);
      s.remove_prefix(n);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string quoted;
  platform::json::AppendQuoted(quoted, input);

  for (const char c : quoted) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') std::abort();
  }
  if (quoted.find("\xE2\x80\xA8") != std::string::npos ||
      quoted.find("\xE2\x80\xA9") != std::string::npos) {
    std::abort();
  }

  static simdjson::ondemand::parser parser;
  const simdjson::padded_string json(quoted);
  simdjson::ondemand::document doc;
  std::string_view decoded;
  if (parser.iterate(json).get(doc) || doc.get_string().get(decoded)) std::abort();
  if (decoded != WithReplacements(input)) std::abort();
  return 0;
}

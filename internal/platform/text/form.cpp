/*
 * Escapes bytes for a form, reverses such escapes, and cuts a query into fields. SplitQuery leaves
 * its pieces escaped, so callers decode names and values afterwards; decoding first could turn an
 * escaped '&' or '=' into a separator.
 */
#include "internal/platform/text/form.h"

namespace platform::text {

void AppendFormEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, so that a byte from 0x80 up shifts to a valid index into kHex: 0xE9 becomes %E9.
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plus_is_blank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plus_is_blank) {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // For "%2F" this is 2 * 16 + 15 = 47, the slash. The decoded byte is not scanned again, so
      // "%2541" gives "%41".
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::vector<QueryField> SplitQuery(std::string_view query) {
  std::vector<QueryField> fields;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      fields.push_back(QueryField{piece, std::nullopt});
    } else {
      // Only the first '=' splits: "k=a=b" has the value "a=b", and "k=" has an empty value rather
      // than none.
      fields.push_back(QueryField{piece.substr(0, eq), piece.substr(eq + 1)});
    }
  }
  return fields;
}

}  // namespace platform::text

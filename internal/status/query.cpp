#include "internal/status/query.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "internal/platform/text/quote.h"

namespace status {
namespace {

// Undoes the form encoding of one field's value: "+" and "%XX". A bad
// escape stays as it is.
std::string Decoded(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '+') {
      out += ' ';
    } else if (value[i] == '%' && i + 2 < value.size() && hex(value[i + 1]) >= 0 &&
               hex(value[i + 2]) >= 0) {
      out += static_cast<char>(hex(value[i + 1]) * 16 + hex(value[i + 2]));
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// A decimal count; one too large for the machine counts as the largest.
bool ParseCount(std::string_view text, std::size_t& out) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range) out = static_cast<std::size_t>(-1);
  return true;
}

}  // namespace

platform::Result<PageQuery> ParseQuery(std::string_view query, std::size_t max_limit) {
  PageQuery out;
  out.limit = max_limit;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view field = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = field.find('=');
    const std::string name = Decoded(field.substr(0, eq));
    const std::string value = Decoded(eq == std::string_view::npos ? "" : field.substr(eq + 1));
    if (name == "state") {
      if (value.empty()) {
        out.state.reset();
        continue;
      }
      out.state = StateNamed(value);
      if (!out.state) {
        return platform::Fail("unknown state " + platform::text::Quote(value) +
                              ": want one of ok, failing, stalled, waiting, never, standby");
      }
    } else if (name == "limit") {
      std::size_t limit = 0;
      if (!ParseCount(value, limit)) {
        return platform::Fail("bad limit " + platform::text::Quote(value) + ": want a count");
      }
      out.limit = std::min(limit, max_limit);
    } else if (name == "offset") {
      if (!ParseCount(value, out.offset)) {
        return platform::Fail("bad offset " + platform::text::Quote(value) + ": want a count");
      }
    }
  }
  return out;
}

}  // namespace status

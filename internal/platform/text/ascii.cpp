/*
 * Both functions copy the input, then fold the copy byte by byte through the constexpr char
 * overloads.
 */
#include "internal/platform/text/ascii.h"

namespace platform::text {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

}  // namespace platform::text

// ASCII letter case, for the names this system matches without regard to
// case: HTTP header names and methods, auth types, cron month and day names,
// "Inf" and "NaN". Bytes outside A-Z and a-z are never changed, whatever the
// locale, so UTF-8 passes through untouched.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// `c` with A-Z turned into a-z (AsciiLower) or a-z into A-Z (AsciiUpper).
// Pure and thread-safe.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Whether `c` is an ASCII letter, digit, or either. Pure and thread-safe.
constexpr bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAsciiAlnum(char c) { return IsAsciiAlpha(c) || IsAsciiDigit(c); }

// A copy of `s` with every letter folded as above. Pure and thread-safe.
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);

// Whether `a` and `b` are equal once their ASCII letters are folded.
// Pure and thread-safe.
constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace platform::text

// ASCII letter case, for the names this system matches without regard to
// case: HTTP header names and methods, auth types, cron month and day names,
// "Inf" and "NaN". Bytes outside A-Z and a-z are never changed, whatever the
// locale, so UTF-8 passes through untouched. Also the two byte classes of
// HTTP's grammar that several parsers share: the token and the blanks
// around a field's value.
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

// Whether `c` may stand in an HTTP token (RFC 9110's tchar: letters, digits
// and !#$%&'*+-.^_`|~), and whether `s` is a token: one or more of them, as
// a method or a header name must be. Pure and thread-safe.
constexpr bool IsTokenChar(char c) {
  return IsAsciiAlnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
constexpr bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// `s` without the blanks and tabs at either end (HTTP's optional white
// space around a field's value). Other white space stays. Pure and
// thread-safe.
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace platform::text

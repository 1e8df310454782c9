/*
 * Finds a scalar's YAML 1.1 type from its spelling, with fixed word lists and small hand-written
 * scanners that move an index over the text; a number form matches only when that index ends at
 * the text's size. The functions that take a node look at its written tag first and turn to the
 * spelling only for a plain scalar with an empty tag. Nothing is converted or stored, so calls
 * need no order.
 */
#include "internal/platform/yaml/resolve.h"

#include <algorithm>
#include <array>
#include <span>

namespace platform::yaml {
namespace {

// IsNull and IsMergeKey compare with this prefix spelled out in full, so a change here must be
// made there too.
constexpr std::string_view kStandardPrefix = "tag:yaml.org,2002:";

// "!" is the non-specific tag of a quoted or block scalar: written out, it
// only says "not resolved by look", so it counts as no tag for display.
bool HasTag(std::string_view tag) { return !tag.empty() && tag != "!"; }

bool IsOneOf(std::string_view value, std::span<const std::string_view> set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

constexpr std::array<std::string_view, 5> kNull = {"", "~", "null", "Null",
                                                   "NULL"};
// Letter case counts: "yES" is not listed and resolves as "!!str".
constexpr std::array<std::string_view, 22> kBool = {
    "y",    "Y",    "yes",   "Yes",   "YES",   "n",   "N",  "no",
    "No",   "NO",   "true",  "True",  "TRUE",  "false", "False", "FALSE",
    "on",   "On",   "ON",    "off",   "Off",   "OFF"};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Consumes characters of `s` from `i` while `ok` holds; returns how many.
template <class Pred>
std::size_t Span(std::string_view s, std::size_t& i, Pred ok) {
  const std::size_t from = i;
  while (i < s.size() && ok(s[i])) ++i;
  return i - from;
}

// Drops one sign at most: "+-1" leaves "-1", which both number tests then refuse.
std::string_view WithoutSign(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  return s;
}

// (":" [0-5]?[0-9])+ from `i`; true when at least one group was consumed.
bool SexagesimalGroups(std::string_view s, std::size_t& i) {
  std::size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    std::size_t j = i + 1;
    // Two digits are tried before one. In "1:75" the 7 is too high to lead a pair, so it is taken
    // alone, and the 5 left over makes the caller's end check fail.
    if (j < s.size() && s[j] >= '0' && s[j] <= '5' && j + 1 < s.size() &&
        IsDigit(s[j + 1])) {
      j += 2;
    } else if (j < s.size() && IsDigit(s[j])) {
      j += 1;
    } else {
      break;
    }
    i = j;
    ++groups;
  }
  return groups > 0;
}

// Judges the form only, with no limit on length or range.
bool IsInt(std::string_view value) {
  const std::string_view s = WithoutSign(value);
  if (s.empty()) return false;
  std::size_t i = 0;
  if (s.starts_with("0b")) {
    i = 2;
    return Span(s, i, [](char c) { return c == '0' || c == '1' || c == '_'; }) > 0 &&
           i == s.size();
  }
  if (s.starts_with("0x")) {
    i = 2;
    return Span(s, i, [](char c) { return IsHex(c) || c == '_'; }) > 0 &&
           i == s.size();
  }
  if (s == "0") return true;
  // A leading zero settles on octal with no way back to decimal or base 60: "010" matches, while
  // "08" and "0:30" end up as text.
  if (s[0] == '0') {
    i = 1;
    return Span(s, i, [](char c) { return (c >= '0' && c <= '7') || c == '_'; }) > 0 &&
           i == s.size();
  }
  if (!IsDigit(s[0])) return false;
  Span(s, i, [](char c) { return IsDigit(c) || c == '_'; });
  if (i == s.size()) return true;
  return SexagesimalGroups(s, i) && i == s.size();
}

bool IsFloat(std::string_view value) {
  static constexpr std::array<std::string_view, 3> kInf = {".inf", ".Inf",
                                                           ".INF"};
  static constexpr std::array<std::string_view, 3> kNan = {".nan", ".NaN",
                                                           ".NAN"};
  // Tested with the sign still on, so "-.nan" stays text while "-.inf" is a float.
  if (IsOneOf(value, kNan)) return true;
  const std::string_view s = WithoutSign(value);
  if (IsOneOf(s, kInf)) return true;
  if (s.empty()) return false;

  // Base 60 with a fraction: [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  std::size_t i = 0;
  if (IsDigit(s[0])) {
    Span(s, i, [](char c) { return IsDigit(c) || c == '_'; });
    if (i < s.size() && s[i] == ':') {
      // Giving up here loses nothing, since the form below needs a point where this text has its
      // colon.
      if (!SexagesimalGroups(s, i) || i == s.size() || s[i] != '.') return false;
      ++i;
      Span(s, i, [](char c) { return IsDigit(c) || c == '_'; });
      return i == s.size();
    }
  }

  // ([0-9][0-9_]*)?\.[0-9._]*([eE][-+][0-9]+)?, with at least one digit so
  // that a lone "." stays text. (The type's own example 685.230_15e+03 has
  // an underscore after the point, so the fraction takes them too.)
  i = 0;
  bool digits = Span(s, i, [](char c) { return IsDigit(c) || c == '_'; }) > 0;
  // Span also accepts underscores, so this refuses a text that starts with one, such as "_1.5".
  if (i > 0 && !IsDigit(s[0])) return false;
  // Without a point it is no float: "1e+3" stays text.
  if (i == s.size() || s[i] != '.') return false;
  ++i;
  const std::size_t from = i;
  // Further points are taken as well, so "1.2.3" resolves as "!!float".
  Span(s, i, [](char c) { return IsDigit(c) || c == '.' || c == '_'; });
  digits = digits || std::any_of(s.begin() + from, s.begin() + i, IsDigit);
  if (!digits) return false;
  if (i == s.size()) return true;
  if (s[i] != 'e' && s[i] != 'E') return false;
  ++i;
  // The exponent's sign is required: "1.5e+3" is a float, "1.5e3" is text.
  if (i == s.size() || (s[i] != '+' && s[i] != '-')) return false;
  ++i;
  return Span(s, i, IsDigit) > 0 && i == s.size();
}

}  // namespace

// No text passes two of these tests, since a float needs a point and an integer cannot hold one;
// their order does not affect the result.
std::string_view ResolvePlain(std::string_view value) {
  if (IsOneOf(value, kNull)) return "!!null";
  if (IsOneOf(value, kBool)) return "!!bool";
  if (IsInt(value)) return "!!int";
  if (IsFloat(value)) return "!!float";
  return "!!str";
}

std::string ShortTag(const Document& doc, const Node& node) {
  const std::string_view tag = doc.Tag(node);
  if (HasTag(tag)) {
    if (tag.starts_with(kStandardPrefix)) {
      return "!!" + std::string(tag.substr(kStandardPrefix.size()));
    }
    return std::string(tag);
  }
  switch (node.kind) {
    case NodeKind::kMapping: return "!!map";
    case NodeKind::kSequence: return "!!seq";
    case NodeKind::kScalar:
    case NodeKind::kAlias: break;
  }
  // A scalar tagged "!" was marked by its author as not to be resolved.
  const bool resolvable = node.plain && tag.empty();
  return std::string(resolvable ? ResolvePlain(doc.Value(node)) : "!!str");
}

// A written tag decides alone: under "!" even a "~" is not null.
bool IsNull(const Document& doc, const Node& node) {
  if (node.kind != NodeKind::kScalar) return false;
  const std::string_view tag = doc.Tag(node);
  if (!tag.empty()) return tag == "tag:yaml.org,2002:null";
  return node.plain && IsOneOf(doc.Value(node), kNull);
}

// The decoder asks this before it looks up a field, so a quoted "<<" is treated as an ordinary
// key.
bool IsMergeKey(const Document& doc, const Node& node) {
  if (node.kind != NodeKind::kScalar) return false;
  const std::string_view tag = doc.Tag(node);
  if (!tag.empty()) return tag == "tag:yaml.org,2002:merge";
  return node.plain && doc.Value(node) == "<<";
}

}  // namespace platform::yaml

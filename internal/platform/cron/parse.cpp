/*
 * Turns a cron expression into a Schedule. Text starting with "@" is either looked up in a table
 * of fixed descriptors, whose six-field text goes back through the ordinary field parser, or read
 * as "@every" plus a duration, which becomes an interval in whole seconds. Other text is split at
 * white space, and each field, taken in order, is broken into comma-separated items whose values
 * are collected as bits of one set. The first failure ends the parse and becomes the returned
 * reason, so no half-filled schedule gets out.
 */
#include "internal/platform/cron/parse.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "internal/platform/text/ascii.h"
#include "internal/platform/text/quote.h"

namespace platform::cron {
namespace {

using text::EqualsIgnoreCase;
using text::Quote;

constexpr std::array<std::string_view, 12> kMonthNames = {
    "jan", "feb", "mar", "apr", "may", "jun",
    "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 7> kDayNames = {
    "sun", "mon", "tue", "wed", "thu", "fri", "sat"};

struct FieldInfo {
  std::string_view name;  // for reasons only
  int min;
  int max;
  std::span<const std::string_view> names;  // names[i] stands for min + i
};

// Indexed by the numeric value of Field, so the rows must stay in the order of that enum. The
// bounds also keep values small enough to be bit positions: the largest is 59.
constexpr std::array<FieldInfo, 6> kFields = {{
    {"second", 0, 59, {}},
    {"minute", 0, 59, {}},
    {"hour", 0, 23, {}},
    {"day of month", 1, 31, {}},
    {"month", 1, 12, kMonthNames},
    {"day of week", 0, 6, kDayNames},
}};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' ||
         c == '\v';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the bare error so that the same call serves functions returning Result<int> and those
// returning Status.
std::unexpected<Error> FieldFail(const FieldInfo& f, std::string detail) {
  return Fail(std::string(f.name) + " field: " + detail);
}

// A decimal number with an optional sign. Magnitudes beyond any field's
// range are clamped so that the range check rejects them.
bool ParseNumber(std::string_view s, int& out) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (!IsDigit(c)) return false;
    // Once v has seven digits it stops growing, but the loop goes on so that a later non-digit is
    // still refused. "12345678" yields 1234567, which fits an int and lies outside each field's
    // range.
    if (v < 1'000'000) v = v * 10 + (c - '0');
  }
  out = static_cast<int>(negative ? -v : v);
  return true;
}

// Only a whole name matches, in any letter case: "Mon" gives 1 for the day of week, "monday"
// fails. Fields without names go straight to the number. `item` is the complete item, passed only
// to be quoted in the range error.
Result<int> ParseValue(const FieldInfo& f, std::string_view text,
                       std::string_view item) {
  for (size_t i = 0; i < f.names.size(); ++i) {
    if (EqualsIgnoreCase(text, f.names[i])) return f.min + static_cast<int>(i);
  }
  int v = 0;
  if (!ParseNumber(text, v)) {
    return FieldFail(f, "not a number or name: " + Quote(text));
  }
  if (v < f.min || v > f.max) {
    return FieldFail(f, "value " + std::to_string(v) + " outside " +
                            std::to_string(f.min) + "-" +
                            std::to_string(f.max) + " in " + Quote(item));
  }
  return v;
}

// Adds the values of one item ("*", "?", "v", "lo-hi", each optionally
// followed by "/step") to `bits`.
Status ParseItem(const FieldInfo& f, std::string_view item, std::uint64_t& bits,
                 bool& unrestricted) {
  const size_t slash = item.find('/');
  if (slash != std::string_view::npos &&
      item.find('/', slash + 1) != std::string_view::npos) {
    return FieldFail(f, "more than one \"/\" in " + Quote(item));
  }
  const std::string_view range = item.substr(0, slash);
  const bool has_step = slash != std::string_view::npos;

  int low = 0;
  int high = 0;
  if (range == "*" || range == "?") {
    low = f.min;
    high = f.max;
    unrestricted = true;
  } else {
    // A "-" here is always the range separator, never a sign. "-5" leaves an empty start, which
    // ParseValue refuses.
    const size_t dash = range.find('-');
    if (dash != std::string_view::npos &&
        range.find('-', dash + 1) != std::string_view::npos) {
      return FieldFail(f, "more than one \"-\" in " + Quote(item));
    }
    low = TRY(ParseValue(f, range.substr(0, dash), item));
    if (dash != std::string_view::npos) {
      high = TRY(ParseValue(f, range.substr(dash + 1), item));
    } else {
      // A single value with a step runs to the field's end: "5/15" for minutes gives 5, 20, 35 and
      // 50, while plain "5" gives only 5.
      high = has_step ? f.max : low;
    }
    // Ranges do not wrap around, so "fri-mon" (5 to 1) is refused.
    if (low > high) {
      return FieldFail(f, "range start after its end in " + Quote(item));
    }
  }

  int step = 1;
  if (has_step) {
    const std::string_view step_text = item.substr(slash + 1);
    if (!ParseNumber(step_text, step)) {
      return FieldFail(f, "step is not a number in " + Quote(item));
    }
    // ParseNumber accepts a sign, so "-2" gets this far. A step of zero would keep the loop below
    // from ending.
    if (step <= 0) return FieldFail(f, "step must be positive in " + Quote(item));
  }
  // The end is included only when a step lands on it: "10-20/4" sets bits 10, 14 and 18.
  for (int v = low; v <= high; v += step) bits |= std::uint64_t{1} << v;
  return {};
}

// Parses one field into its set; empty items (",,") contribute nothing.
Status ParseField(Field which, std::string_view text, Schedule& out) {
  const FieldInfo& f = kFields[static_cast<size_t>(which)];
  std::uint64_t bits = 0;
  bool unrestricted = false;
  while (true) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (!item.empty()) TRY(ParseItem(f, item, bits, unrestricted));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  // The narrowing casts lose nothing, because ParseItem sets no bit above the field's maximum: 23,
  // 31, 12 and 6 fit their 32, 32, 16 and 8 bits.
  switch (which) {
    case Field::kSecond: out.seconds = bits; break;
    case Field::kMinute: out.minutes = bits; break;
    case Field::kHour: out.hours = static_cast<std::uint32_t>(bits); break;
    case Field::kDayOfMonth: out.days_of_month = static_cast<std::uint32_t>(bits); break;
    case Field::kMonth: out.months = static_cast<std::uint16_t>(bits); break;
    case Field::kDayOfWeek: out.days_of_week = static_cast<std::uint8_t>(bits); break;
  }
  if (unrestricted) out.unrestricted |= 1u << static_cast<unsigned>(which);
  return {};
}

// The returned views point into `expr`, whose text must outlive them. Leading, trailing and
// repeated white space produces no empty fields.
std::vector<std::string_view> SplitFields(std::string_view expr) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && IsSpace(expr[i])) ++i;
    const size_t start = i;
    while (i < expr.size() && !IsSpace(expr[i])) ++i;
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  return fields;
}

Result<Schedule> ParseFields(std::string_view expr) {
  const std::vector<std::string_view> fields = SplitFields(expr);
  if (fields.empty()) return Fail("empty expression");
  if (fields.size() < 5 || fields.size() > 6) {
    return Fail("expected 5 or 6 fields, found " +
                std::to_string(fields.size()) + ": " + Quote(expr));
  }
  Schedule s;
  for (size_t i = 0; i < fields.size(); ++i) {
    // The position in the text selects the field, and seconds come first even in the five-field
    // form: "0 30 9 * *" means 09:30:00 each day.
    TRY(ParseField(static_cast<Field>(i), fields[i], s));
  }
  // Parsing "*" rather than just filling the set also marks the field unrestricted, so the
  // five-field form compares equal to the same expression with "*" written out.
  if (fields.size() == 5) TRY(ParseField(Field::kDayOfWeek, "*", s));
  return s;
}

// The fixed descriptors, as the field expressions they stand for.
struct Descriptor {
  std::string_view name;
  std::string_view fields;
};
constexpr std::array<Descriptor, 7> kDescriptors = {{
    {"@yearly", "0 0 0 1 1 *"},
    {"@annually", "0 0 0 1 1 *"},
    {"@monthly", "0 0 0 1 * *"},
    {"@weekly", "0 0 0 * * 0"},
    {"@daily", "0 0 0 * * *"},
    {"@midnight", "0 0 0 * * *"},
    {"@hourly", "0 0 * * * *"},
}};

// The space belongs to the prefix, so a bare "@every" is reported as an unknown descriptor.
constexpr std::string_view kEvery = "@every ";

Result<Schedule> ParseDescriptor(std::string_view expr) {
  for (const Descriptor& d : kDescriptors) {
    if (expr == d.name) return ParseFields(d.fields);
  }
  if (expr.starts_with(kEvery)) {
    const std::chrono::nanoseconds d = TRY(ParseDuration(expr.substr(kEvery.size())));
    Schedule s;
    s.kind = Schedule::Kind::kInterval;
    // The cast drops fractions of a second and the floor of 1 catches the rest: "1.9s" and "500ms"
    // both give 1.
    s.interval = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(d).count());
    // Taken from the duration itself, since `interval` is already raised to 1 and can't tell
    // "500ms" from "-5s".
    s.not_positive = d.count() <= 0;
    return s;
  }
  return Fail("unknown descriptor: " + Quote(expr));
}

struct Unit {
  std::string_view name;
  std::uint64_t nanos;
};
// A unit is matched whole (the text up to the next digit or dot), so the
// order here does not matter.
constexpr std::array<Unit, 7> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\xc2\xb5s", 1'000},  // micro sign
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

}  // namespace

// Sums the magnitude in unsigned nanoseconds and applies the sign at the end. Units may come in
// any order and repeat: "1s1s" is two seconds.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto bad = [&] { return Fail("invalid duration " + Quote(text)); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" passes too. "00" does not match and fails below for
  // want of a unit.
  if (s == "0") return std::chrono::nanoseconds{0};
  if (s.empty()) return bad();

  // The magnitude may reach 2^63 for a negative duration only.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t total = 0;
  while (!s.empty()) {
    std::uint64_t whole = 0;
    bool any_digit = false;
    bool whole_overflow = false;
    while (!s.empty() && IsDigit(s[0])) {
      any_digit = true;
      const auto digit = static_cast<std::uint64_t>(s[0] - '0');
      // Equivalent to whole * 10 + digit > kLimit, but computed without wrapping. The flag sticks
      // while the remaining digits are consumed.
      if (whole > (kLimit - digit) / 10) whole_overflow = true;
      else whole = whole * 10 + digit;
      s.remove_prefix(1);
    }
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      while (!s.empty() && IsDigit(s[0])) {
        any_digit = true;
        // Digits beyond nanosecond precision of the largest unit add nothing.
        if (scale < 1'000'000'000'000'000'000ull) {
          frac = frac * 10 + static_cast<std::uint64_t>(s[0] - '0');
          scale *= 10;
        }
        s.remove_prefix(1);
      }
    }
    // A digit on either side of the dot is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!any_digit || whole_overflow) return bad();

    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !IsDigit(s[unit_len])) ++unit_len;
    const std::string_view unit_text = s.substr(0, unit_len);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == unit_text) unit = &u;
    }
    if (unit == nullptr) return bad();
    s.remove_prefix(unit_len);

    // Checked before multiplying, so the product is at most 2^63 and the fraction, always less
    // than one unit, can be added without wrapping.
    if (whole > kLimit / unit->nanos) return bad();
    std::uint64_t part = whole * unit->nanos;
    // The product can pass 64 bits, as `frac` may have 18 digits, hence the 128-bit step. For
    // "1.5h", frac 5 and scale 10 add 1,800,000,000,000 ns; anything below a nanosecond is cut
    // off.
    part += static_cast<std::uint64_t>(
        static_cast<unsigned __int128>(frac) * unit->nanos / scale);
    // The test of `part` must come first, or kLimit - part could wrap.
    if (part > kLimit || total > kLimit - part) return bad();
    total += part;
  }
  if (!negative && total == kLimit) return bad();
  // Negating while still unsigned lets a total of 2^63 become the smallest 64-bit value, with no
  // signed overflow.
  const std::int64_t signed_total =
      negative ? static_cast<std::int64_t>(0 - total)
               : static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds{signed_total};
}

Result<Schedule> Parse(std::string_view expr) {
  if (!expr.empty() && expr[0] == '@') return ParseDescriptor(expr);
  return ParseFields(expr);
}

}  // namespace platform::cron

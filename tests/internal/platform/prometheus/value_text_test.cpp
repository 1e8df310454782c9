#include "internal/platform/prometheus/value_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace platform::prometheus {
namespace {

struct Case {
  const char* name;
  double value;
  const char* want;
};

const Case kCases[] = {
    {"integer", 3, "3"},
    {"half", 2.5, "2.5"},
    {"tenth", 0.1, "0.1"},
    {"zero", 0.0, "0"},
    {"negative zero", -0.0, "-0"},
    {"sum with rounding error", 0.1 + 0.2, "0.30000000000000004"},
    {"large power of ten", 1e21, "1000000000000000000000"},
    // Its exact binary value is 99999999999999991611392; the shortest
    // digits that read back are a single 1.
    {"1e23 keeps shortest digits", 1e23, "100000000000000000000000"},
    {"small power of ten", 1e-7, "0.0000001"},
    {"negative small", -1.5e-10, "-0.00000000015"},
    {"digits across the point", 123456.789, "123456.789"},
    {"negative integer", -6, "-6"},
    {"unix time with fraction", 1718020800.5, "1718020800.5"},
    {"NaN", std::numeric_limits<double>::quiet_NaN(), "NaN"},
    {"plus infinity", std::numeric_limits<double>::infinity(), "+Inf"},
    {"minus infinity", -std::numeric_limits<double>::infinity(), "-Inf"},
};

TEST(ValueText, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValueText(c.value), c.want);
  }
}

TEST(ValueText, ExtremesArePositional) {
  const std::string max = ValueText(std::numeric_limits<double>::max());
  EXPECT_EQ(max, "17976931348623157" + std::string(292, '0'));

  const std::string tiny = ValueText(std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

// Any finite double: no exponent, and the text reads back as the same bits.
TEST(ValueText, RoundTripsRandomDoubles) {
  std::mt19937_64 rng(42);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(rng());
    if (!std::isfinite(value)) continue;
    const std::string text = ValueText(value);
    ASSERT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    const double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
  }
}

}  // namespace
}  // namespace platform::prometheus

#include "internal/platform/text/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::text {
namespace {

TEST(Ascii, FoldsLettersOnly) {
  // Every byte outside A-Z and a-z comes back unchanged, UTF-8 included.
  constexpr std::string_view kMixed = "Post-@[`{ \xc3\x84\xc3\xa4 Zz09";
  EXPECT_EQ(AsciiLower(kMixed), "post-@[`{ \xc3\x84\xc3\xa4 zz09");
  EXPECT_EQ(AsciiUpper(kMixed), "POST-@[`{ \xc3\x84\xc3\xa4 ZZ09");
  EXPECT_EQ(AsciiLower(""), "");
}

TEST(Ascii, EqualsIgnoreCase) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  constexpr Case kCases[] = {
      {"Content-Type", "content-type", true},
      {"INF", "inf", true},
      {"", "", true},
      {"basic", "basics", false},
      {"@", "`", false},  // 32 apart, as A and a are, but not letters
      {"\xc3\x84", "\xc3\xa4", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(EqualsIgnoreCase(c.a, c.b), c.want);
  }
}

}  // namespace
}  // namespace platform::text

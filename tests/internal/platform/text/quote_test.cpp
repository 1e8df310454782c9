#include "internal/platform/text/quote.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::text {
namespace {

TEST(Quote, EscapesQuotesBackslashesAndControls) {
  struct QuoteCase {
    std::string_view name, in, want;
  };
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "yes", R"("yes")"},
      {"quote and backslash", R"(a"b\c)", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls and DEL", std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"printable non-ASCII kept", "gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"invalid bytes", "a\xff\xc3", R"("a\xff\xc3")"},
      {"overlong and surrogate", "\xc0\xaf\xed\xa0\x80", R"("\xc0\xaf\xed\xa0\x80")"},
      {"JSON specials untouched", "<&>/", R"("<&>/")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform::text

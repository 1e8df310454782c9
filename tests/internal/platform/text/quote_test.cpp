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

// The rule for texts taken from a Prometheus answer: only \n \r \t are
// named, and bytes from 0x80 up pass through whatever they are.
TEST(Quote, AsciiControlsStyle) {
  struct QuoteCase {
    std::string_view name, in, want;
  };
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", R"(x"y\z)", R"("x\"y\\z")"},
      {"named controls", "\n\r\t", R"("\n\r\t")"},
      {"other controls in hex", "\a\b\f\v", R"("\x07\x08\x0c\x0b")"},
      {"NUL, ESC and DEL", std::string_view("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"C1 control copied", "\xc2\x85", "\"\xc2\x85\""},
      {"invalid bytes copied", "a\xff\xc3", "\"a\xff\xc3\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quote(c.in, QuoteStyle::kAsciiControls), c.want);
  }
}

}  // namespace
}  // namespace platform::text

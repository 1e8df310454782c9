#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/platform/text/ascii.h"

namespace platform::text {
namespace {

TEST(HttpToken, EveryByteAgainstTheTcharList) {
  // The one list, spelled out independently of the code: each byte from 0
  // to 255 is a token char exactly when it is in here.
  constexpr std::string_view kTchar =
      "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_EQ(IsTokenChar(c), kTchar.find(c) != std::string_view::npos);
  }
}

TEST(HttpToken, Words) {
  struct Case {
    std::string_view s;
    bool want;
  };
  const Case kCases[] = {
      {"GET", true},
      {"M-SEARCH", true},
      {"!#$%&'*+-.^_`|~", true},
      {"", false},
      {"GET ", false},
      {"GE T", false},
      {"GET\t", false},
      {"a/b", false},
      {"a:b", false},
      {"\"q\"", false},
      {"{x}", false},
      {std::string_view("A\0B", 3), false},
      {"\x7f", false},
      {"caf\xc3\xa9", false},  // UTF-8 is not a token
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.s));
    EXPECT_EQ(IsToken(c.s), c.want);
  }
}

TEST(TrimBlanks, BlanksAndTabsAtEitherEndOnly) {
  struct Case {
    std::string_view in, want;
  };
  const Case kCases[] = {
      {"", ""},
      {" \t ", ""},
      {"close", "close"},
      {" \tkeep-alive\t ", "keep-alive"},
      {"a b\tc", "a b\tc"},  // inner blanks stay
      {"\r\nx\r\n", "\r\nx\r\n"},  // only SP and HTAB are trimmed
      {"\vx\f", "\vx\f"},
      {std::string_view(" \0 ", 3), std::string_view("\0", 1)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.in));
    EXPECT_EQ(TrimBlanks(c.in), c.want);
  }
}

}  // namespace
}  // namespace platform::text

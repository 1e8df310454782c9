#include "internal/platform/json/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::json {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;  // escaped, without quotes
};

TEST(AppendEscaped, Table) {
  const Case cases[] = {
      {"empty", "", ""},
      {"plain ASCII", "abc XYZ 019", "abc XYZ 019"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"line feed, carriage return, tab", "\n\r\t", "\\n\\r\\t"},
      {"other controls in lower-case hex", std::string("\x00\x01\x08\x0c\x1b\x1f", 6),
       "\\u0000\\u0001\\u0008\\u000c\\u001b\\u001f"},
      {"html characters", "<a>&", "\\u003ca\\u003e\\u0026"},
      {"slash and DEL unchanged", "/\x7f", "/\x7f"},
      {"two-byte character unchanged", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three- and four-byte characters unchanged", "\xe2\x82\xac \xf0\x9f\x98\x80",
       "\xe2\x82\xac \xf0\x9f\x98\x80"},
      {"line and paragraph separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
      {"U+2027 next to them unchanged", "\xe2\x80\xa7", "\xe2\x80\xa7"},
      {"invalid lead byte", "\xff", "\\ufffd"},
      {"invalid byte then truncated sequence", "\xff\xe2\x82", "\\ufffd\\ufffd\\ufffd"},
      {"stray continuation byte", "a\x80z", "a\\ufffdz"},
      {"truncated sequence before ASCII", "\xe2\x82z", "\\ufffd\\ufffdz"},
      {"overlong two-byte slash", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"escapes between copied runs", "x<\xff>y", "x\\u003c\\ufffd\\u003ey"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "prefix:";
    AppendEscaped(out, c.in);
    EXPECT_EQ(out, "prefix:" + c.want);
  }
}

TEST(AppendQuoted, WrapsInQuotes) {
  std::string out;
  AppendQuoted(out, "a\"b");
  AppendQuoted(out, "");
  EXPECT_EQ(out, "\"a\\\"b\"\"\"");
}

}  // namespace
}  // namespace platform::json

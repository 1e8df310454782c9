#include "internal/platform/yaml/document.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include "tests/support/status.h"

using testsupport::IsOk;

namespace platform::yaml {
namespace {

// One letter per node in document order: S scalar, Q quoted or block scalar,
// [ sequence, { mapping, * alias; each followed by its line and, for
// containers, the number of nodes it spans ("{1/5").
std::string Shape(const Document& doc) {
  std::string out;
  for (std::size_t i = 0; i < doc.nodes.size(); ++i) {
    const Node& n = doc.nodes[i];
    switch (n.kind) {
      case NodeKind::kScalar: out += n.plain ? 'S' : 'Q'; break;
      case NodeKind::kSequence: out += '['; break;
      case NodeKind::kMapping: out += '{'; break;
      case NodeKind::kAlias:
        out += '*';
        out += std::to_string(n.target);
        out += '@';
        break;
    }
    out += std::to_string(n.line);
    if (n.kind == NodeKind::kSequence || n.kind == NodeKind::kMapping) {
      out += '/';
      out += std::to_string(n.end - i);
    }
    out += ' ';
  }
  return out;
}

TEST(Parse, NodesInDocumentOrderWithExtentsAndLines) {
  struct Case {
    std::string_view name, yaml, want;
  };
  constexpr Case kCases[] = {
      {"empty stream", "", ""},
      {"only comments", "# a\n\n# b\n", ""},
      {"empty document", "---\n...\n", "S2 "},
      {"scalar", "hello", "S1 "},
      {"block mapping", "a: 1\nb:\n  - x\n  - 'y'\n",
       "{1/7 S1 S1 S2 [3/3 S3 Q4 "},
      {"flow inside block", "a: {b: [1, 2]}\nc: d\n",
       "{1/9 S1 {1/5 S1 [1/3 S1 S1 S2 S2 "},
      {"empty containers", "a: []\nb: {}\n", "{1/5 S1 [1/1 S2 {2/1 "},
      {"alias to earlier anchor", "a: &x [1]\nb: *x\n", "{1/6 S1 [1/2 S1 S2 *2@2 "},
      {"later anchor of the same name wins", "- &x a\n- &x b\n- *x\n",
       "[1/4 S1 S2 *2@3 "},
      {"first document only", "a: 1\n---\nb: [2, 3]\n", "{1/3 S1 S1 "},
      {"explicit document end", "a\n...\n--- [b\n", "S1 "},
      {"utf-8 bom", "\xEF\xBB\xBF" "a: 1\n", "{1/3 S1 S1 "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.yaml);
    ASSERT_TRUE(IsOk(doc));
    EXPECT_EQ(Shape(*doc), c.want);
  }
}

TEST(Parse, ScalarTextAfterQuotingAndEscapes) {
  auto doc = Parse(
      "- 'it''s'\n"
      "- \"a\\tb\\u00e9\"\n"
      "- |\n  one\n  two\n"
      "- >\n  one\n  two\n"
      "- plain  text \n"
      "- !!str 1\n");
  ASSERT_TRUE(IsOk(doc));
  ASSERT_EQ(doc->nodes.size(), 7u);
  EXPECT_EQ(doc->Value(doc->nodes[1]), "it's");
  EXPECT_EQ(doc->Value(doc->nodes[2]), "a\tb\xC3\xA9");
  EXPECT_EQ(doc->Value(doc->nodes[3]), "one\ntwo\n");
  EXPECT_EQ(doc->Value(doc->nodes[4]), "one two\n");
  EXPECT_EQ(doc->Value(doc->nodes[5]), "plain  text");
  EXPECT_EQ(doc->Value(doc->nodes[6]), "1");
  EXPECT_EQ(doc->Tag(doc->nodes[6]), "tag:yaml.org,2002:str");
  EXPECT_EQ(doc->Tag(doc->nodes[5]), "");
}

std::string Utf16(std::string_view ascii, bool big_endian) {
  std::string out = big_endian ? "\xFE\xFF" : "\xFF\xFE";
  for (char c : ascii) {
    if (big_endian) out += '\0';
    out += c;
    if (!big_endian) out += '\0';
  }
  return out;
}

TEST(Parse, Utf16WithByteOrderMark) {
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "UTF-16BE" : "UTF-16LE");
    auto doc = Parse(Utf16("a: hello\nb: [x]\n", big_endian));
    ASSERT_TRUE(IsOk(doc));
    EXPECT_EQ(Shape(*doc), "{1/6 S1 S1 S2 [2/2 S2 ");
    EXPECT_EQ(doc->Value(doc->nodes[2]), "hello");
  }
}

TEST(Parse, Failures) {
  struct Case {
    std::string_view name, yaml, want;
  };
  constexpr Case kCases[] = {
      {"value in a plain value", "a: b: c\n",
       "yaml: line 1: mapping values are not allowed in this context"},
      {"bad token", "a: 1\n@b\n",
       "yaml: line 2: found character that cannot start any token"},
      {"unclosed flow", "a: [1, 2\n",
       "yaml: line 2: did not find expected ',' or ']'"},
      {"invalid utf-8 has no line", "a: 1\nb: \xFF\n",
       "yaml: invalid leading UTF-8 octet"},
      {"control character has no line", "a: \x01\n",
       "yaml: control characters are not allowed"},
      {"alias before anchor", "a: *x\nb: &x 1\n",
       "yaml: unknown anchor 'x' referenced"},
      {"alias to anchor of another name", "a: &x 1\nb: *y\n",
       "yaml: unknown anchor 'y' referenced"},
      {"alias inside its anchor", "a: &x [1, *x]\n",
       "yaml: anchor 'x' value contains itself"},
      {"alias deep inside its anchor", "a: &x\n  b:\n    - c: *x\n",
       "yaml: anchor 'x' value contains itself"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.yaml);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().text, c.want);
  }
}

TEST(Parse, LaterDocumentsAreNotRead) {
  // Neither a fault nor an unknown alias in the second document matters.
  for (std::string_view yaml : {"a: 1\n--- [\n", "a: 1\n---\nb: *nowhere\n"}) {
    SCOPED_TRACE(yaml);
    auto doc = Parse(yaml);
    ASSERT_TRUE(IsOk(doc));
    EXPECT_EQ(Shape(*doc), "{1/3 S1 S1 ");
  }
}

TEST(Parse, MillionDeepBlockNestingBuildsAndDestroysWithoutRecursion) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string yaml;
  yaml.reserve(2 * kDepth + 2);
  for (std::size_t i = 0; i < kDepth; ++i) yaml += "- ";
  yaml += "x\n";
  auto doc = Parse(yaml);
  ASSERT_TRUE(IsOk(doc));
  ASSERT_EQ(doc->nodes.size(), kDepth + 1);
  EXPECT_EQ(doc->nodes[0].end, kDepth + 1);
  EXPECT_EQ(doc->nodes[kDepth - 1].end, kDepth + 1);
  EXPECT_EQ(doc->Value(doc->nodes[kDepth]), "x");
}

TEST(Parse, FlowNestingIsBounded) {
  // 100 nested flow collections are fine; the 101st fails at once instead of
  // letting the scanner's per-token cost grow with the depth.
  const std::string ok = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(Parse(ok).has_value());
  const std::string mixed = "a:\n  b: " + std::string(50, '[') +
                            std::string(50, '{') + "c: d" +
                            std::string(50, '}') + std::string(50, ']') + "\n";
  EXPECT_TRUE(Parse(mixed).has_value());

  for (std::size_t depth : {101u, 1'000'000u}) {
    SCOPED_TRACE(depth);
    const std::string deep =
        "a:\n  b: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
    auto doc = Parse(deep);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().text,
              "yaml: line 2: exceeded max flow nesting depth of 100");
  }
  // Depth counts only open collections: many closed ones in a row pass.
  std::string wide = "[";
  for (int i = 0; i < 1000; ++i) wide += "[[]],";
  wide += "]";
  EXPECT_TRUE(Parse(wide).has_value());
}

}  // namespace
}  // namespace platform::yaml

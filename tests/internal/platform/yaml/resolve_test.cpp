#include "internal/platform/yaml/resolve.h"

#include <gtest/gtest.h>

#include <string_view>

#include "internal/platform/yaml/document.h"
#include "tests/support/status.h"

using testsupport::IsOk;

namespace platform::yaml {
namespace {

struct PlainCase {
  std::string_view value, want;
};

constexpr PlainCase kPlainCases[] = {
    // null
    {"", "!!null"}, {"~", "!!null"}, {"null", "!!null"}, {"Null", "!!null"},
    {"NULL", "!!null"}, {"nULL", "!!str"},
    // bool (YAML 1.1 forms, three letter cases only)
    {"y", "!!bool"}, {"Yes", "!!bool"}, {"NO", "!!bool"}, {"on", "!!bool"},
    {"OFF", "!!bool"}, {"True", "!!bool"}, {"false", "!!bool"},
    {"yEs", "!!str"}, {"tRUE", "!!str"},
    // int
    {"0", "!!int"}, {"-0", "!!int"}, {"42", "!!int"}, {"+42", "!!int"},
    {"1_000", "!!int"}, {"007", "!!int"}, {"0_7", "!!int"},
    {"0b1010", "!!int"}, {"-0b1_0", "!!int"}, {"0x1F", "!!int"},
    {"0xdead_beef", "!!int"}, {"190:20:30", "!!int"}, {"1:5", "!!int"},
    {"08", "!!str"}, {"0b", "!!str"}, {"0b12", "!!str"}, {"0x", "!!str"},
    {"0xg", "!!str"}, {"1:60", "!!str"}, {"_1", "!!str"}, {"1e3", "!!str"},
    {"0o17", "!!str"}, {"+", "!!str"}, {"12a", "!!str"},
    // float
    {"1.50", "!!float"}, {"-1.5", "!!float"}, {".5", "!!float"},
    {"1.", "!!float"}, {"6.8523015e+5", "!!float"}, {"1.0E-3", "!!float"},
    {"685.230_15e+03", "!!float"}, {"190:20:30.15", "!!float"},
    {".inf", "!!float"}, {"-.Inf", "!!float"}, {"+.INF", "!!float"},
    {".nan", "!!float"}, {".NaN", "!!float"}, {"1.2.3", "!!float"},
    {".", "!!str"}, {"-.", "!!str"}, {"1.5e3", "!!str"}, {"1.5e+", "!!str"},
    {"-.nan", "!!str"}, {".Nan", "!!str"}, {"1:2", "!!int"}, {"1:2.", "!!float"},
    // text
    {"hello", "!!str"}, {"2024-05-01", "!!str"}, {"http://x", "!!str"},
    {"<<", "!!str"}, {"1.50 ", "!!str"},
};

TEST(ResolvePlain, Yaml11Types) {
  for (const auto& c : kPlainCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ResolvePlain(c.value), c.want);
  }
}

TEST(ResolvePlain, LongDigitRunsResolveWithoutBacktracking) {
  const std::string digits(1 << 20, '7');
  EXPECT_EQ(ResolvePlain(digits), "!!int");
  EXPECT_EQ(ResolvePlain(digits + "x"), "!!str");
  EXPECT_EQ(ResolvePlain(digits + "." + digits), "!!float");
}

struct NodeCase {
  std::string_view yaml, want_tag;
  bool want_null;
};

// The tag and nullness of the value of key "v".
constexpr NodeCase kNodeCases[] = {
    {"v: 007", "!!int", false},
    {"v: '007'", "!!str", false},
    {"v: \"yes\"", "!!str", false},
    {"v: |\n  007\n", "!!str", false},
    {"v: ~", "!!null", true},
    {"v:", "!!null", true},
    {"v: '~'", "!!str", false},
    {"v: 'null'", "!!str", false},
    {"v: !!str ~", "!!str", false},
    {"v: !!null ''", "!!null", true},
    {"v: !!int abc", "!!int", false},
    {"v: !!binary aGk=", "!!binary", false},
    {"v: !point 1", "!point", false},
    {"v: ! 12", "!!str", false},
    {"v: {a: 1}", "!!map", false},
    {"v: [1]", "!!seq", false},
    {"v: !!omap [a: 1]", "!!omap", false},
    {"v: !<tag:example.com,2024:x> 1", "tag:example.com,2024:x", false},
};

TEST(ShortTag, WrittenOrResolvedTag) {
  for (const auto& c : kNodeCases) {
    SCOPED_TRACE(c.yaml);
    auto doc = Parse(c.yaml);
    ASSERT_TRUE(IsOk(doc));
    ASSERT_GE(doc->nodes.size(), 3u);
    const Node& value = doc->nodes[2];
    EXPECT_EQ(ShortTag(*doc, value), c.want_tag);
    EXPECT_EQ(IsNull(*doc, value), c.want_null);
  }
}

TEST(IsMergeKey, OnlyPlainOrMergeTagged) {
  struct Case {
    std::string_view yaml;
    bool want;
  };
  constexpr Case kCases[] = {
      {"<<: {}", true},
      {"'<<': {}", false},
      {"\"<<\": {}", false},
      {"!!merge <<: {}", true},
      {"!!str <<: {}", false},
      {"<<<: {}", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.yaml);
    auto doc = Parse(c.yaml);
    ASSERT_TRUE(IsOk(doc));
    EXPECT_EQ(IsMergeKey(*doc, doc->nodes[1]), c.want);
  }
}

}  // namespace
}  // namespace platform::yaml

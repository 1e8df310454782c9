#include "cmd/check/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace check {
namespace {

TEST(ParseOptions, Table) {
  using Kind = Parsed::Kind;
  struct Case {
    std::string name;
    std::vector<std::string_view> args;
    Kind kind;
    std::string config = "";
    int next = 3;
    bool once = false;
    std::string error = "";
    bool records = false;
  };
  const Case kCases[] = {
      {"separate value", {"-config", "c.yaml"}, Kind::kRun, "c.yaml"},
      {"equals and two dashes", {"--config=c.yaml", "--next=0"}, Kind::kRun, "c.yaml", 0},
      {"value that begins with a dash", {"-config", "-c.yaml"}, Kind::kRun, "-c.yaml"},
      {"last of two wins", {"-config", "a", "-config", "b", "-next", "7", "-next", "100"}, Kind::kRun, "b", 100},
      {"once", {"-once", "-config", "c"}, Kind::kRun, "c", 3, true},
      {"once switched off", {"-once", "-once=false", "-config", "c"}, Kind::kRun, "c", 3, false},
      {"whole records", {"--records", "-config", "c"}, Kind::kRun, "c", 3, false, "", true},
      {"lone double dash ends the options", {"-config", "c", "--"}, Kind::kRun, "c"},
      {"version alone", {"-version"}, Kind::kVersion},
      {"version wins over a missing config", {"--version=true"}, Kind::kVersion},
      {"help", {"-config", "c", "-h"}, Kind::kHelp},
      {"no arguments", {}, Kind::kError, "", 3, false, "-config is required"},
      {"empty config", {"-config="}, Kind::kError, "", 3, false, "-config is required"},
      {"undefined", {"-debug"}, Kind::kError, "", 3, false, "flag provided but not defined: -debug"},
      {"bad syntax", {"---config=c"}, Kind::kError, "", 3, false, "bad flag syntax: ---config=c"},
      {"value missing", {"-config"}, Kind::kError, "", 3, false, "flag needs an argument: -config"},
      {"next over the limit", {"-config", "c", "-next", "101"}, Kind::kError, "", 3, false,
       "invalid value \"101\" for -next: want a whole number from 0 to 100"},
      {"next negative", {"-config", "c", "-next=-1"}, Kind::kError, "", 3, false,
       "invalid value \"-1\" for -next: want a whole number from 0 to 100"},
      {"next not a number", {"-config", "c", "-next", "3x"}, Kind::kError, "", 3, false,
       "invalid value \"3x\" for -next: want a whole number from 0 to 100"},
      {"bad boolean", {"-once=maybe"}, Kind::kError, "", 3, false, "invalid boolean value \"maybe\" for -once: parse error"},
      {"stray argument", {"-config", "c", "extra"}, Kind::kError, "", 3, false, "unexpected argument \"extra\""},
      {"argument after double dash", {"--", "-config"}, Kind::kError, "", 3, false, "unexpected argument \"-config\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Parsed p = ParseOptions(c.args);
    EXPECT_EQ(p.kind, c.kind);
    EXPECT_EQ(p.error, c.error);
    if (c.kind == Kind::kRun) {
      EXPECT_EQ(p.options.config, c.config);
      EXPECT_EQ(p.options.next, c.next);
      EXPECT_EQ(p.options.once, c.once);
      EXPECT_EQ(p.options.records, c.records);
    }
  }
}

}  // namespace
}  // namespace check

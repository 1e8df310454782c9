#include "internal/platform/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>


namespace platform::flags {
namespace {

using K = Outcome::Kind;

struct Case {
  std::string_view name;
  std::vector<std::string_view> args;
  K kind;
  std::string_view config;  // for kRun
  bool debug;               // for kRun
  std::string_view error;   // for kError
};

const std::vector<Case> kCases = {
    // Value forms.
    {"nothing", {}, K::kRun, "", false, ""},
    {"separate value", {"-config", "a.yaml"}, K::kRun, "a.yaml", false, ""},
    {"equals value", {"-config=a.yaml"}, K::kRun, "a.yaml", false, ""},
    {"two dashes separate", {"--config", "a.yaml"}, K::kRun, "a.yaml", false, ""},
    {"two dashes equals", {"--config=a.yaml"}, K::kRun, "a.yaml", false, ""},
    {"value begins with a dash", {"-config", "-debug"}, K::kRun, "-debug", false, ""},
    {"value is a lone dash", {"-config", "-"}, K::kRun, "-", false, ""},
    {"value is --", {"-config", "--"}, K::kRun, "--", false, ""},
    {"equals value may hold =", {"-config=a=b"}, K::kRun, "a=b", false, ""},
    {"empty equals value", {"-config="}, K::kRun, "", false, ""},
    {"empty separate value", {"-config", ""}, K::kRun, "", false, ""},
    {"last value wins", {"-config", "a", "--config=b"}, K::kRun, "b", false, ""},

    // The switch.
    {"switch", {"-debug"}, K::kRun, "", true, ""},
    {"switch two dashes", {"--debug", "-config", "c"}, K::kRun, "c", true, ""},
    {"switch =1", {"-debug=1"}, K::kRun, "", true, ""},
    {"switch =t", {"-debug=t"}, K::kRun, "", true, ""},
    {"switch =T", {"-debug=T"}, K::kRun, "", true, ""},
    {"switch =TRUE", {"-debug=TRUE"}, K::kRun, "", true, ""},
    {"switch =true", {"-debug=true"}, K::kRun, "", true, ""},
    {"switch =True", {"--debug=True"}, K::kRun, "", true, ""},
    {"switch =0", {"-debug=0"}, K::kRun, "", false, ""},
    {"switch =f", {"-debug=f"}, K::kRun, "", false, ""},
    {"switch =F", {"-debug=F"}, K::kRun, "", false, ""},
    {"switch =FALSE", {"-debug=FALSE"}, K::kRun, "", false, ""},
    {"switch =false", {"-debug=false"}, K::kRun, "", false, ""},
    {"switch =False", {"-debug=False"}, K::kRun, "", false, ""},
    {"switch off after on", {"-debug", "-debug=0"}, K::kRun, "", false, ""},
    // The switch never takes the next argument: "false" is positional and
    // ends the options, so -config is never seen.
    {"switch leaves next argument", {"-debug", "false", "-config", "c"}, K::kRun, "", true, ""},

    // Where parsing stops; whatever follows is ignored, errors included.
    {"positional first", {"run", "-config", "c"}, K::kRun, "", false, ""},
    {"positional after option", {"-config", "c", "x", "-nope"}, K::kRun, "c", false, ""},
    {"empty argument", {"", "-config", "c"}, K::kRun, "", false, ""},
    {"lone dash", {"-", "-config", "c"}, K::kRun, "", false, ""},
    {"double dash", {"-debug", "--", "-config", "c"}, K::kRun, "", true, ""},
    {"double dash then dash-led", {"--", "---"}, K::kRun, "", false, ""},

    // Help.
    {"-h", {"-h"}, K::kHelp, "", false, ""},
    {"-help", {"-help"}, K::kHelp, "", false, ""},
    {"--h", {"--h"}, K::kHelp, "", false, ""},
    {"--help", {"--help", "-x"}, K::kHelp, "", false, ""},
    {"-h with value", {"-h=1"}, K::kHelp, "", false, ""},
    {"help after options", {"-config", "c", "-h"}, K::kHelp, "", false, ""},
    {"help after positional is ignored", {"x", "-h"}, K::kRun, "", false, ""},

    // Errors: the first one ends parsing.
    {"not defined", {"-x"}, K::kError, "", false, "flag provided but not defined: -x"},
    {"not defined, two dashes and value", {"--nope=1"}, K::kError, "", false,
     "flag provided but not defined: -nope"},
    {"name is case-sensitive", {"-Config", "c"}, K::kError, "", false,
     "flag provided but not defined: -Config"},
    {"-help is not a prefix match", {"-helpme"}, K::kError, "", false,
     "flag provided but not defined: -helpme"},
    {"error before help", {"-x", "-h"}, K::kError, "", false,
     "flag provided but not defined: -x"},
    {"three dashes", {"---config", "c"}, K::kError, "", false, "bad flag syntax: ---config"},
    {"dashes only", {"---"}, K::kError, "", false, "bad flag syntax: ---"},
    {"name begins with =", {"-=x"}, K::kError, "", false, "bad flag syntax: -=x"},
    {"two dashes and =", {"--="}, K::kError, "", false, "bad flag syntax: --="},
    {"bad boolean", {"-debug=yes"}, K::kError, "", false,
     R"(invalid boolean value "yes" for -debug: parse error)"},
    {"empty boolean", {"--debug="}, K::kError, "", false,
     R"(invalid boolean value "" for -debug: parse error)"},
    {"boolean is quoted", {"-debug=a\"b\\c\n"}, K::kError, "", false,
     R"(invalid boolean value "a\"b\\c\n" for -debug: parse error)"},
    {"missing value", {"-config"}, K::kError, "", false, "flag needs an argument: -config"},
    {"missing value, two dashes", {"-debug", "--config"}, K::kError, "", false,
     "flag needs an argument: -config"},
};

TEST(Parse, Table) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Parse(c.args);
    ASSERT_EQ(got.kind, c.kind);
    if (c.kind == K::kRun) {
      EXPECT_EQ(got.options.config, c.config);
      EXPECT_EQ(got.options.debug, c.debug);
    }
    if (c.kind == K::kError) {
      EXPECT_EQ(got.error, c.error);
    }
  }
}

TEST(Usage, ListsBothOptionsInNameOrder) {
  EXPECT_EQ(Usage("/usr/bin/prom2kivo"),
            "Usage of /usr/bin/prom2kivo:\n"
            "  -config string\n"
            "    \t\n"
            "  -debug\n"
            "    \t\n");
  EXPECT_EQ(Usage(""), "Usage of :\n  -config string\n    \t\n  -debug\n    \t\n");
}

}  // namespace
}  // namespace platform::flags

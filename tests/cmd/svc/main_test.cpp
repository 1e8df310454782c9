// The command line of the real binary: exit statuses and the exact bytes on
// standard error.

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

const std::string kBinary = P2K_BINARY;

std::string Usage() {
  return "Usage of " + kBinary + ":\n  -config string\n    \t\n  -debug\n    \t\n";
}

// The one line of a missing -config; the zone is pinned to UTC below.
const std::regex kConfigRequired(
    R"re(\{"level":"fatal","msg":"-config flag is required","time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\}\n)re");

TEST(CommandLine, ExitStatusAndStderr) {
  const std::string dir = testsupport::MakeTempDir();
  // A loadable file: if an argument that must not be parsed were taken as
  // -config, the service would start and the run would time out instead.
  const std::string config = dir + "/config.yaml";
  testsupport::WriteFile(config, "logLevel: info\n");

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int exit_code;
    std::string err;  // exact; empty: the -config fatal line
  };
  const std::vector<Case> cases = {
      {"no arguments", {}, 1, ""},
      {"empty equals value", {"-config="}, 1, ""},
      {"empty separate value", {"-config", ""}, 1, ""},
      {"positional before -config", {"serve", "-config", config}, 1, ""},
      {"switch leaves false positional", {"-debug", "false", "-config", config}, 1, ""},
      {"-- ends the options", {"--", "-config", config}, 1, ""},
      {"lone dash ends the options", {"-", "-config", config}, 1, ""},
      {"-h", {"-h"}, 0, Usage()},
      {"--help after a good option", {"-config", config, "--help"}, 0, Usage()},
      {"not defined", {"-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {"not defined after a good option", {"--config=" + config, "--verbose=1"}, 2,
       "flag provided but not defined: -verbose\n" + Usage()},
      {"three dashes", {"---config", config}, 2, "bad flag syntax: ---config\n" + Usage()},
      {"name begins with =", {"-=x"}, 2, "bad flag syntax: -=x\n" + Usage()},
      {"bad boolean", {"-debug=yes"}, 2,
       "invalid boolean value \"yes\" for -debug: parse error\n" + Usage()},
      {"missing value", {"-debug", "-config"}, 2, "flag needs an argument: -config\n" + Usage()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const testsupport::ProcessResult r = testsupport::Run(argv, 10s, {"TZ=UTC"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, "");
    if (c.err.empty()) {
      EXPECT_TRUE(std::regex_match(r.err, kConfigRequired)) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// A value that begins with a dash is still the path handed to the loader.
TEST(CommandLine, DashLedValueIsThePath) {
  const testsupport::ProcessResult r =
      testsupport::Run({kBinary, "-config", "-p2k-no-such-file.yaml"}, 10s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.ends_with(
      " failed to load read configuration file: open -p2k-no-such-file.yaml: "
      "no such file or directory\n"))
      << r.err;
}

}  // namespace

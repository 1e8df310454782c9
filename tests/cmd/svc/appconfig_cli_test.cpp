// Configuration files that must stop the real binary at start-up: exit status
// 1, nothing on standard output, and exactly one plain log entry on standard
// error, "YYYY/MM/DD hh:mm:ss <message>\n".

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

const std::regex kPlainPrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

std::string MillionDeepLinks() {
  std::string yaml = "links:\n";
  for (int i = 0; i < 1'000'000; ++i) yaml += "- ";
  return yaml + "x\n";
}

std::string MergeBomb() {
  std::string yaml = "l0: &l0 {cron: x}\n";
  for (int level = 1; level < 10; ++level) {
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) +
            " {<<: [";
    for (int i = 0; i < 10; ++i) {
      yaml += (i ? ", *l" : "*l") + std::to_string(level - 1);
    }
    yaml += "]}\n";
  }
  return yaml + "links:\n  - <<: *l9\n";
}

// 300 aliases of a 1 MiB text: 300 MiB from a file of about 1 MB.
std::string AliasedMegabyte() {
  std::string yaml = "s: &s " + std::string(1 << 20, 'x') + "\nlinks:\n";
  for (int i = 0; i < 300; ++i) yaml += "  - {cron: '@every 1h', query: *s}\n";
  return yaml;
}

std::string RandomBytes() {
  std::mt19937_64 rng(7);
  std::string bytes(10 << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

TEST(ConfigurationCli, BadFilesEndStartUpWithOnePlainLine) {
  const std::string dir = testsupport::MakeTempDir();
  struct Case {
    std::string name;
    std::string content;  // written to the file unless `path` is set
    std::string path;
    std::string msg;  // exact message; empty: any one-line "yaml: " fault
  };
  const std::string missing = dir + "/missing.yaml";
  const Case kCases[] = {
      {"missing file", "", missing,
       "failed to load read configuration file: open " + missing +
           ": no such file or directory"},
      {"ten megabytes of random bytes", RandomBytes(), "", ""},
      {"alias bomb", MergeBomb(), "",
       "failed to load unmarshal configuration file: yaml: document contains "
       "excessive aliasing"},
      {"300 aliases of a 1 MiB text", AliasedMegabyte(), "",
       "failed to load unmarshal configuration file: yaml: document contains excessive "
       "aliasing: aliases copy more than " +
           std::to_string(64 * AliasedMegabyte().size()) + " bytes"},
      {"a million levels deep under links", MillionDeepLinks(), "",
       "failed to load unmarshal configuration file: yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!seq into appconfig.Link"},
      {"obsolete layout", "queries:\n  - cron: '* * * * * *'\n", "",
       "config error: queries should be renamed to links"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path;
    if (path.empty()) {
      path = dir + "/config.yaml";
      testsupport::WriteFile(path, c.content);
    }
    const testsupport::ProcessResult r =
        testsupport::Run({P2K_BINARY, "-config", path}, 20s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    std::smatch prefix;
    ASSERT_TRUE(std::regex_search(r.err, prefix, kPlainPrefix,
                                  std::regex_constants::match_continuous))
        << r.err;
    const std::string msg = r.err.substr(prefix.length());
    if (c.msg.empty()) {
      EXPECT_TRUE(msg.starts_with("failed to load unmarshal configuration "
                                  "file: yaml: "))
          << msg;
      EXPECT_EQ(msg.find('\n'), msg.size() - 1) << msg;
    } else {
      EXPECT_EQ(msg, c.msg + "\n");
    }
  }
}

}  // namespace

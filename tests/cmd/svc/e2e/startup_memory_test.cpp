// Start-up under an address-space limit (prlimit --as): a configuration that
// does not fit ends the process with one fatal line and exit status 1, never
// with an uncaught allocation failure (abort, status 134).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <regex>
#include <string>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

const std::regex kPlainPrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

// `uses` links whose query is an alias of one text of `text_size` bytes.
std::string AliasedConfig(std::size_t text_size, int uses) {
  std::string yaml = "s: &s " + std::string(text_size, 'x') + "\nlinks:\n";
  for (int i = 0; i < uses; ++i) yaml += "  - {cron: '@every 1h', query: *s}\n";
  const std::string path = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(path, yaml);
  return path;
}

testsupport::ProcessResult RunLimited(const std::string& limit, const std::string& config) {
  return testsupport::Run({"/usr/bin/prlimit", "--as=" + limit, "--", P2K_BINARY, "-config",
                           config},
                          30s);
}

// The one line on standard error without its date and time.
std::string PlainMessage(const std::string& err) {
  std::smatch prefix;
  if (!std::regex_search(err, prefix, kPlainPrefix, std::regex_constants::match_continuous)) {
    return "not a plain line: " + err;
  }
  return err.substr(prefix.length());
}

TEST(StartUpUnderMemoryLimit, EveryWayOutIsOneFatalLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit allows";
#endif
  // 1,500 aliases of 1 MiB under 3 GB: refused by the alias budget before
  // anything large is built.
  {
    SCOPED_TRACE("1500 aliases of 1 MiB");
    const std::string config = AliasedConfig(1 << 20, 1500);
    const auto r = RunLimited("3000000000", config);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(PlainMessage(r.err).starts_with(
        "failed to load unmarshal configuration file: yaml: document contains excessive "
        "aliasing: aliases copy more than "))
        << r.err;
  }
  // 60 aliases of 4 MiB (240 MiB) are within the budget of a 4 MiB file.
  const std::string config = AliasedConfig(4 << 20, 60);
  {
    SCOPED_TRACE("240 MiB under 200 MB: decoding runs out");
    const auto r = RunLimited("200000000", config);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(PlainMessage(r.err),
              "failed to load unmarshal configuration file: cannot allocate memory\n");
  }
  {
    // The jobs point into the configuration instead of holding copies of
    // their entries, so what was decoded need not fit twice.
    SCOPED_TRACE("240 MiB under 500 MB: the jobs hold no copies and the service starts");
    testsupport::Child service(
        {"/usr/bin/prlimit", "--as=500000000", "--", P2K_BINARY, "-config", config});
    EXPECT_TRUE(service.WaitForErr(R"("msg":"Application started")", 30s)) << service.Err();
    service.Signal(SIGTERM);
    const auto r = service.Wait(10s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("fatal"), std::string::npos) << r.err;
  }
}

}  // namespace

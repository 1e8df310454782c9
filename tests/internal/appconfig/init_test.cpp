/*
 * Checks how a configuration file becomes an AppConfig, or one exact error text, and what starting
 * with it does to the process. Most tests write a file into the fixture's temporary directory,
 * pass its path to Load and compare either the error or the Dump of the result; some also call
 * Inspect and require the same answer from it. Init is tested on top of that: it fills the global
 * Config and sets the log threshold, both shared by the whole process, so its test puts them back.
 * Its failures end the process and are therefore run as death tests.
 */
#include "internal/appconfig/init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "internal/appconfig/load.h"
#include "tests/internal/appconfig/dump.h"
#include "tests/support/process.h"
#include "tests/support/time_bound.h"
#include "tests/support/status.h"

using testsupport::IsOk;

namespace appconfig {
namespace {

using platform::log::Level;
using testing::Dump;

// GoogleTest builds a new fixture object for each test, so each test calls MakeTempDir for itself
// and keeps the result in dir_ until it ends.
class LoadTest : public ::testing::Test {
 protected:
  // Returns the full path so that the call can stand directly inside Load or Init. The table loops
  // write config.yaml again for each case and rely on the new content replacing the old.
  std::string File(const std::string& name, std::string_view content) {
    const std::string path = dir_ + "/" + name;
    testsupport::WriteFile(path, std::string(content));
    return path;
  }
  std::string dir_ = testsupport::MakeTempDir();
};

// The texts are compared in full, since the wording, the line numbers and the order of several
// faults are all part of what is kept.
TEST_F(LoadTest, Messages) {
  struct Case {
    std::string_view name, yaml, want;
  };
  const Case kCases[] = {
      {"decode fault",
       "links: [\n",
       "failed to load unmarshal configuration file: yaml: line 2: did not "
       "find expected node content"},
      {"one obsolete entry, even with links",
       "links: [{linkid: a}]\nqueries:\n  - linkid: b\n",
       "config error: queries should be renamed to links"},
      {"obsolete entry that is empty", "queries: [~]\n",
       "config error: queries should be renamed to links"},
      // A wrong kind is a decode fault before the obsolete layout is looked at.
      {"wrong kind beside queries", "queries: [{}]\nlogLevel: [debug]\n",
       "failed to load unmarshal configuration file: yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!seq into string"},
      // The two examples of what reaches standard error, after the date.
      {"links written as a mapping on line 2",
       "links:\n  cron: '0 */5 * * * *'\n  linkid: trunk-a\n",
       "failed to load unmarshal configuration file: yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!map into []appconfig.Link"},
      {"auth on line 14 and exportTargets on line 20 written as scalars",
       "logLevel: info\n"                                       // 1
       "links:\n"                                               // 2
       "  - cron: '0 */5 * * * *'\n"                            // 3
       "    prometheus: http://127.0.0.1:9090\n"                // 4
       "    query: link_state{link='trunk-a'}\n"                // 5
       "    siteuuid: 0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e\n"   // 6
       "    linkid: trunk-a\n"                                  // 7
       "    linktype: sip\n"                                    // 8
       "    source: edge-1\n"                                   // 9
       "    dest: core-1\n"                                     // 10
       "    exportTargets:\n"                                   // 11
       "      - type: http\n"                                   // 12
       "        url: http://127.0.0.1:8080\n"                   // 13
       "        auth: basic\n"                                  // 14
       "        method: post\n"                                 // 15
       "        name: kivo\n"                                   // 16
       "callStats:\n"                                           // 17
       "  - cron: '@every 1m'\n"                                // 18
       "    prometheus: http://127.0.0.1:9090\n"                // 19
       "    exportTargets: http://127.0.0.1:8080\n"             // 20
       "    nodes:\n"                                           // 21
       "      - siteuuid: 0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e\n",
       "failed to load unmarshal configuration file: yaml: unmarshal errors:\n"
       "  line 14: cannot unmarshal !!str `basic` into appconfig.Auth\n"
       "  line 20: cannot unmarshal !!str `http://...` into "
       "[]appconfig.ExportTarget"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Load(File("config.yaml", c.yaml));
    // Dump(*got) is evaluated only when the assertion fails, which is when got holds a value, so
    // the dereference is valid. It shows what was wrongly accepted.
    ASSERT_FALSE(got.has_value()) << Dump(*got);
    EXPECT_EQ(got.error().text, c.want);
  }
}

// The counterpart of Messages: inputs near the refused ones that must load. An obsolete list is
// accepted while it has no entries, whether written as [] or with no value.
TEST_F(LoadTest, Accepted) {
  struct Case {
    std::string_view name, yaml, want;
  };
  // Only the first document counts, so the entry under queries after --- is neither refused nor
  // decoded. Keys are matched by exact case, which makes Queries an unknown key that is ignored.
  constexpr Case kCases[] = {
      {"empty file", "", ""},
      {"empty obsolete list", "queries: []\nlinks: [{linkid: a}]\n",
       "links[0]\nlinks[0].linkid=a\n"},
      {"obsolete key without a value", "queries:\nlogLevel: debug\n",
       "logLevel=debug\n"},
      {"obsolete list in a later document", "logLevel: warn\n---\nqueries: [{}]\n",
       "logLevel=warn\n"},
      {"obsolete list under another letter case", "Queries: [{}]\n", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Load(File("config.yaml", c.yaml));
    ASSERT_TRUE(IsOk(got));
    // Dump leaves out empty texts and prints a line per list element, so an expected "" means that
    // no text was set and no list has an element.
    EXPECT_EQ(Dump(*got), c.want);
  }
}

// Where each entry stands, for the status page: the line of its list item,
// an alias's own line, in the order of the decoded lists; the checker's
// inspection gives the same lines.
TEST_F(LoadTest, NotesTheLineOfEachEntry) {
  const std::string path = File("config.yaml",
                                "defaults: &calls {cron: '@daily', source: shared}\n"
                                "links:\n"
                                "  - cron: '* * * * * *'\n"
                                "    linkid: a\n"
                                "  - {linkid: b}\n"
                                "  - &c\n"
                                "    linkid: c\n"
                                "callStats:\n"
                                "  - *calls\n"
                                "  - <<: *calls\n"
                                "    source: own\n"
                                "  -\n");
  auto got = Load(path);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->LinkLines, (std::vector<std::uint32_t>{3, 5, 6}));
  EXPECT_EQ(got->CallStatLines, (std::vector<std::uint32_t>{9, 10, 12}));
  const Inspection in = Inspect(path);
  EXPECT_EQ(in.config.LinkLines, got->LinkLines);
  EXPECT_EQ(in.config.CallStatLines, got->CallStatLines);
}

// The system's reason is expected in lower case after the path, for two different failures of
// opening.
TEST_F(LoadTest, OpenFailuresNameThePathAndTheSystemReason) {
  const std::string missing = dir_ + "/missing.yaml";
  auto got = Load(missing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "failed to load read configuration file: open " +
                                  missing + ": no such file or directory");

  // A regular file used as a directory in the path makes the open fail with "not a directory"
  // instead of "no such file".
  const std::string through_file = File("plain", "x") + "/config.yaml";
  got = Load(through_file);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "failed to load read configuration file: open " +
                                  through_file + ": not a directory");
}

// Files that are not stored on a file system are refused by name, at once:
// a FIFO that nobody writes would hold the start, the checker and every
// reload, and a kernel file reads as whatever it holds at that moment. The
// bound ends the test program should a read wait.
TEST_F(LoadTest, FilesNotStoredAreRefusedWithoutWaiting) {
  // Has to be set before the first Load, because a read that blocks would never come back to a
  // later check.
  const testsupport::TimeBound bound(20);
  const std::string fifo = dir_ + "/fifo.yaml";
  // Opening a FIFO for reading normally waits until some process opens it for writing, and here
  // none does.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_ + "/link.yaml";
  ASSERT_EQ(symlink(File("real.yaml", "logLevel: debug\n").c_str(), link.c_str()), 0);
  struct Case {
    std::string path, reason;
  };
  // The procfs and sysfs entries report themselves as regular files, so the file type alone would
  // let them pass; the file system they are on has to be looked at too. The device is refused by
  // its type, although reading /dev/null would just give an empty file.
  const Case kCases[] = {
      {fifo, "is a FIFO, not a regular file"},
      {"/dev/null", "is a character device, not a regular file"},
      {"/proc/self/environ", "is on procfs, not a regular file"},
      {"/sys/kernel/mm/transparent_hugepage/enabled", "is on sysfs, not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string want =
        "failed to load read configuration file: \"" + c.path + "\" " + c.reason;
    auto got = Load(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, want);
    const Inspection in = Inspect(c.path);
    ASSERT_TRUE(in.failure.has_value());
    EXPECT_EQ(in.failure->text, want);
    // Exactly one finding: an unreadable file has no content about which anything else could be
    // reported.
    ASSERT_EQ(in.findings.size(), 1u);
    EXPECT_EQ(in.findings[0].kind, Finding::Kind::kUnreadable);
    EXPECT_EQ(in.findings[0].text, want);
  }
  // A link to a regular file is that file (a Kubernetes config map).
  auto linked = Load(link);
  // The link must not be refused for being a link: what counts is the file it leads to.
  ASSERT_TRUE(IsOk(linked));
  EXPECT_EQ(linked->LogLevel, "debug");
}

TEST_F(LoadTest, UnreadableFile) {
  // Root passes the permission check, so the load would succeed and the expected error could not
  // occur.
  if (geteuid() == 0) GTEST_SKIP() << "root reads files regardless of mode";
  const std::string path = File("secret.yaml", "logLevel: debug\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  auto got = Load(path);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "failed to load read configuration file: open " +
                                  path + ": permission denied");
}

// A directory is not refused like a FIFO or a device: it loads like an empty file, without an
// error.
TEST_F(LoadTest, DirectoryReadsAsEmptyConfiguration) {
  auto got = Load(dir_);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(Dump(*got), "");
}

TEST_F(LoadTest, RelativePathFromWorkingDirectory) {
  File("relative.yaml", "logLevel: error\n");
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  // The working directory belongs to the whole process, so it is changed only around the call to
  // Load.
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  auto got = Load("relative.yaml");
  // Goes back before got is checked, so that a failed load does not leave the later tests in this
  // directory.
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(got->LogLevel, "error");
}

TEST_F(LoadTest, LargeFileIsReadWhole) {
  // Several read calls' worth; the last entry proves nothing was cut.
  std::string yaml = "links:\n";
  // Each entry takes 16 bytes plus the digits of its number, which makes about 400 kB in all. The
  // entries are numbered so that the last one, l19999, can be told from the others.
  for (int i = 0; i < 20'000; ++i) {
    yaml += "  - {linkid: l" + std::to_string(i) + "}\n";
  }
  auto got = Load(File("big.yaml", yaml));
  ASSERT_TRUE(IsOk(got));
  // ASSERT rather than EXPECT, because back() on an empty list would be undefined.
  ASSERT_EQ(got->Links.size(), 20'000u);
  EXPECT_EQ(got->Links.back().Linkid, "l19999");
}

// The limit is inclusive: a file of exactly kMaxFileBytes loads, and one byte more is refused.
// Newlines are used because they are blank lines to the parser, so the size is the only thing
// under test.
TEST_F(LoadTest, ReadsUpToTheLimitAndNoFurther) {
  std::string blank(kMaxFileBytes, '\n');
  auto at = Load(File("at.yaml", blank));
  ASSERT_TRUE(IsOk(at));
  EXPECT_TRUE(at->Links.empty());
  blank.push_back('\n');
  const std::string over = File("over.yaml", blank);
  auto got = Load(over);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, "failed to load read configuration file: read " + over +
                                  ": larger than 64 MiB, the most a configuration file may hold");
}

// The match is exact, with no folding of case and no trimming: "Debug" and "debug " both give
// kInfo, as do the empty text and "warning", whose accepted spelling is "warn".
TEST(LogThreshold, ExactLowerCaseWords) {
  struct Case {
    std::string_view level;
    Level want;
  };
  constexpr Case kCases[] = {
      {"debug", Level::kDebug}, {"info", Level::kInfo},
      {"warn", Level::kWarning}, {"error", Level::kError},
      {"", Level::kInfo},       {"Debug", Level::kInfo},
      {"INFO", Level::kInfo},   {"warning", Level::kInfo},
      {"fatal", Level::kInfo},  {"debug ", Level::kInfo},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.level);
    EXPECT_EQ(LogThreshold(c.level), c.want);
  }
}

TEST_F(LoadTest, InitFillsConfigAndSetsThreshold) {
  // The threshold is process-wide, so its value is kept here and restored at the end for the tests
  // that follow.
  const Level before = platform::log::Threshold();
  Init(File("config.yaml",
            "logLevel: warn\nlinks: [{linkid: a}]\ncallStats: [{cron: c}]\n"));
  EXPECT_EQ(Dump(Config), "links[0]\nlinks[0].linkid=a\ncallStats[0]\n"
                          "callStats[0].cron=c\nlogLevel=warn\n");
  EXPECT_EQ(platform::log::Threshold(), Level::kWarning);

  // The second Init must replace the first result, not merge into it: the link and the call stat
  // are gone from the Dump. "Debug" is kept as written in Config, while the threshold goes from
  // kWarning to kInfo because the word is not recognised.
  Init(File("other.yaml", "logLevel: Debug\n"));
  EXPECT_EQ(Dump(Config), "logLevel=Debug\n");
  EXPECT_EQ(platform::log::Threshold(), Level::kInfo);

  platform::log::SetThreshold(before);
  Config = AppConfig{};
}

// Escapes POSIX extended regular expression syntax in `text`.
std::string Literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view(".[]{}()*+?^$|\\").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// The whole of standard error: one plain line, "YYYY/MM/DD hh:mm:ss msg\n".
std::string PlainLine(std::string_view msg) {
  // EXPECT_EXIT accepts a pattern found anywhere in standard error, so ^ and $ are what rule out
  // further output before or after the message. Only one date is allowed, even when msg itself
  // contains line breaks.
  return "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} " +
         Literal(msg) + "\n$";
}

using InitDeathTest = LoadTest;

// EXPECT_EXIT runs Init in a child process, so its exit does not end the test program and leaves
// Config and the threshold here as they were. The alias gives a suite name ending in DeathTest,
// which GoogleTest runs ahead of the other suites.
TEST_F(InitDeathTest, FailuresWriteOnePlainLineAndExitWithStatusOne) {
  const std::string missing = dir_ + "/no such.yaml";
  EXPECT_EXIT(Init(missing), ::testing::ExitedWithCode(1),
              PlainLine("failed to load read configuration file: open " +
                        missing + ": no such file or directory"));

  // A decode fault spans two lines of output but is still one message: the second line follows
  // without a date of its own.
  const std::string bad = File("bad.yaml", "logLevel: info\nlinks:\n  cron: x\n");
  EXPECT_EXIT(Init(bad), ::testing::ExitedWithCode(1),
              PlainLine("failed to load unmarshal configuration file: yaml: "
                        "unmarshal errors:\n"
                        "  line 3: cannot unmarshal !!map into []appconfig.Link"));

  const std::string old = File("old.yaml", "queries:\n  - cron: x\n");
  EXPECT_EXIT(Init(old), ::testing::ExitedWithCode(1),
              PlainLine("config error: queries should be renamed to links"));
}

}  // namespace
}  // namespace appconfig

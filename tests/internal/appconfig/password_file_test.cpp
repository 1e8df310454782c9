#include "internal/appconfig/password_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "internal/appconfig/load.h"
#include "internal/appconfig/render.h"
#include "tests/support/process.h"
#include "tests/support/time_bound.h"

namespace appconfig {
namespace {

// What a file holds, and the password it gives or the reason it fails with.
TEST(ReadPasswordFile, OneTrailingLineEndIsDroppedAndNothingElse) {
  const std::string dir = testsupport::MakeTempDir();
  struct Case {
    std::string name, content;
    std::string want;         // the password, when read
    std::string want_reason;  // after "read password file \"<path>\": ", when it fails
  };
  const Case kCases[] = {
      {"line feed", "s3cret\n", "s3cret", ""},
      {"carriage return and line feed", "s3cret\r\n", "s3cret", ""},
      {"no line end", "s3cret", "s3cret", ""},
      {"two line feeds keep one", "s3cret\n\n", "s3cret\n", ""},
      {"a carriage return alone stays", "s3cret\r", "s3cret\r", ""},
      {"blanks stay", " s3 cret \n", " s3 cret ", ""},
      {"a line feed inside stays", "s3\ncret\n", "s3\ncret", ""},
      {"empty file", "", "", "empty"},
      {"only a line end", "\r\n", "", "empty"},
      {"at the limit", std::string(kMaxPasswordFileBytes, 'x'),
       std::string(kMaxPasswordFileBytes, 'x'), ""},
      {"one byte over", std::string(kMaxPasswordFileBytes + 1, 'x'), "",
       "larger than 65536 bytes, the most a password file may hold"},
      {"10 MB", std::string(10'000'000, 'x'), "",
       "larger than 65536 bytes, the most a password file may hold"},
  };
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir + "/pw" + std::to_string(i++);
    testsupport::WriteFile(path, c.content);
    const auto got = ReadPasswordFile(path);
    if (c.want_reason.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, "read password file \"" + path + "\": " + c.want_reason);
    }
  }
}

// What is refused is never read, and never waited on: each case must be
// over well within the bound, or the test program ends.
TEST(ReadPasswordFile, FilesThatCannotBeReadNameThePathAndTheReason) {
  const testsupport::TimeBound bound(20);
  const std::string dir = testsupport::MakeTempDir();
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testsupport::WriteFile(dir + "/pw", "in-a-secret-volume\n");
  ASSERT_EQ(symlink((dir + "/pw").c_str(), (dir + "/link").c_str()), 0);
  ASSERT_EQ(symlink("/proc/self/environ", (dir + "/env-link").c_str()), 0);
  auto failure = [](const std::string& path, const std::string& reason) {
    return "read password file \"" + path + "\": " + reason;
  };
  struct Case {
    std::string name, path, want;
  };
  const Case kCases[] = {
      {"missing", dir + "/missing", failure(dir + "/missing", "no such file or directory")},
      {"a directory", dir, failure(dir, "is a directory")},
      // Nobody writes to it: opening it must not wait for a writer.
      {"a FIFO", fifo, failure(fifo, "is a FIFO, not a regular file")},
      {"a device", "/dev/zero", failure("/dev/zero", "is a character device, not a regular file")},
      // A regular file of size 0 to stat, which holds the service's
      // whole environment.
      {"the environment", "/proc/self/environ",
       failure("/proc/self/environ", "is on procfs, not a regular file")},
      {"a link to the environment", dir + "/env-link",
       failure(dir + "/env-link", "is on procfs, not a regular file")},
      {"a sysfs file", "/sys/kernel/mm/transparent_hugepage/enabled",
       failure("/sys/kernel/mm/transparent_hugepage/enabled", "is on sysfs, not a regular file")},
      {"in a missing directory", dir + "/missing/pw",
       failure(dir + "/missing/pw", "no such file or directory")},
      {"a line feed in the name", dir + "/pw\nx",
       "read password file \"" + dir + "/pw\\nx\": no such file or directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadPasswordFile(c.path);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().text, c.want);
  }
  // A Kubernetes secret volume holds links to the files.
  EXPECT_EQ(ReadPasswordFile(dir + "/link").value_or("?"), "in-a-secret-volume");
}

// Root reads any file whatever its mode, so the read runs in a child that
// has dropped to the unprivileged user "nobody" when the test runs as root.
TEST(ReadPasswordFile, UnreadableToTheServiceUser) {
  const std::string dir = testsupport::MakeTempDir();
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  const std::string path = dir + "/pw";
  testsupport::WriteFile(path, "hidden-pw-1\n");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    constexpr uid_t kNobody = 65534;
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
                           setuid(kNobody) != 0)) {
      _exit(3);
    }
    const auto got = ReadPasswordFile(path);
    const std::string said = got ? "read: " + *got : got.error().text;
    _exit(write(fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size()) ? 0 : 4);
  }
  close(fds[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child could not drop to the user nobody";
  EXPECT_EQ(said, "read password file \"" + path + "\": permission denied");
}

// A relative passwordFile is taken from the configuration file's directory,
// wherever the service runs; an absolute one stays.
TEST(PasswordFiles, RelativePathsFromTheConfigurationsDirectory) {
  const std::string dir = testsupport::MakeTempDir();
  ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0700), 0);
  const std::string target =
      "    exportTargets:\n      - {type: http, url: 'http://h', name: kivo, auth: "
      "{type: basic, username: u, passwordFile: %s}}\n";
  auto with = [&](const std::string& file) {
    std::string t = target;
    t.replace(t.find("%s"), 2, file);
    return t;
  };
  testsupport::WriteFile(dir + "/etc/c.yaml",
                         "links:\n  - cron: '@every 1m'\n" + with("pw") +
                             "  - cron: '@every 1m'\n" + with("../keys/./pw") +
                             "  - cron: '@every 1m'\n" + with("/run/credentials/pw") +
                             "callStats:\n  - cron: '@every 1m'\n" + with("sub/pw"));
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  const auto got = Load("etc/c.yaml");
  ASSERT_EQ(chdir(old), 0);
  ASSERT_TRUE(got.has_value()) << got.error().text;
  EXPECT_EQ(got->Links[0].ExportTargets[0].Auth.PasswordFile, dir + "/etc/pw");
  EXPECT_EQ(got->Links[1].ExportTargets[0].Auth.PasswordFile, dir + "/keys/pw");
  EXPECT_EQ(got->Links[2].ExportTargets[0].Auth.PasswordFile, "/run/credentials/pw");
  EXPECT_EQ(got->CallStats[0].ExportTargets[0].Auth.PasswordFile, dir + "/etc/sub/pw");
  // The rendering names the file where it has one, and only there.
  EXPECT_NE(Render(got->Links[0]).find("Password:******** PasswordFile:" + dir + "/etc/pw}"),
            std::string::npos)
      << Render(got->Links[0]);
}

}  // namespace
}  // namespace appconfig

// Configuration files that must stop the real binary at start-up: exit status
// 1, nothing on standard output, and exactly one plain log entry on standard
// error, "YYYY/MM/DD hh:mm:ss <message>\n".

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

const std::regex kPlainPrefix(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");

// Runs the service on `path` and returns the message of the one plain line
// that must end it: exit status 1, nothing on standard output.
std::string StartFailure(const std::string& path) {
  const testsupport::ProcessResult r = testsupport::Run({P2K_BINARY, "-config", path}, 30s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::smatch prefix;
  if (!std::regex_search(r.err, prefix, kPlainPrefix, std::regex_constants::match_continuous)) {
    ADD_FAILURE() << "no plain line: " << r.err;
    return "";
  }
  return r.err.substr(prefix.length());
}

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
    const std::string msg = StartFailure(path);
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

// Feeds a FIFO without end (a bounded 512 MiB, far past the limit) to the
// first reader that opens it, until the reader closes it or 30 s pass.
class EndlessFifo {
 public:
  explicit EndlessFifo(std::string path) : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo " << path_;
    writer_ = std::thread([this] { Feed(); });
  }
  ~EndlessFifo() {
    stop_ = true;
    writer_.join();
  }
  const std::string& path() const { return path_; }

 private:
  void Feed() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int fd = -1;
    while (fd < 0 && !stop_ && std::chrono::steady_clock::now() < deadline) {
      fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);  // ENXIO: no reader yet
      if (fd < 0) std::this_thread::sleep_for(2ms);
    }
    if (fd < 0) return;
    const std::string chunk(1 << 16, 'x');
    for (std::size_t sent = 0; sent < (std::size_t{512} << 20) && !stop_ &&
                               std::chrono::steady_clock::now() < deadline;) {
      const ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        std::this_thread::sleep_for(1ms);
      } else {
        break;  // EPIPE: the reader is gone
      }
    }
    ::close(fd);
  }

  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// The service and its checker read at most 64 MiB of configuration, and
// say so when there is more.
TEST(ConfigurationCli, FilesBeyondTheLimitFailBothBinaries) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string sparse = dir + "/sparse.yaml";
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, (off_t{64} << 20) + 1), 0);  // one byte over, no disk
    ::close(fd);
  }
  const std::string msg = "failed to load read configuration file: read " + sparse +
                          ": larger than 64 MiB, the most a configuration file may hold";
  EXPECT_EQ(StartFailure(sparse), msg + "\n");
  const auto r = testsupport::Run({P2K_CHECK_BINARY, "-config", sparse}, 30s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, sparse + ":1: " + msg +
                       "; a start exits with status 1, a reload keeps the running configuration\n");
}

// A configuration path that names no stored file is refused by name, by
// the service at start and by its checker, before a byte is read: a FIFO
// that nobody writes once held both without a word, and an endless one or
// /dev/zero read until the limit. Each run is bounded at 30 s.
TEST(ConfigurationCli, FilesNotStoredAreRefusedByBothBinaries) {
  ::signal(SIGPIPE, SIG_IGN);  // the FIFO's writer learns of the exit by EPIPE
  const std::string dir = testsupport::MakeTempDir();
  const std::string fifo = dir + "/fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string fed = dir + "/fed.yaml";
  struct Case {
    std::string name, path, reason;
    bool feed = false;  // a writer that never stops waits at the FIFO
  };
  const Case kCases[] = {
      {"a FIFO nobody writes", fifo, "is a FIFO, not a regular file"},
      {"a FIFO without end", fed, "is a FIFO, not a regular file", true},
      {"a device without end", "/dev/zero", "is a character device, not a regular file"},
      {"/dev/null", "/dev/null", "is a character device, not a regular file"},
      {"procfs", "/proc/self/environ", "is on procfs, not a regular file"},
      {"sysfs", "/sys/kernel/mm/transparent_hugepage/enabled", "is on sysfs, not a regular file"},
  };
  std::optional<EndlessFifo> endless;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.feed && !endless) endless.emplace(c.path);
    const std::string msg =
        "failed to load read configuration file: \"" + c.path + "\" " + c.reason;
    EXPECT_EQ(StartFailure(c.path), msg + "\n");
    const auto r = testsupport::Run({P2K_CHECK_BINARY, "-config", c.path}, 30s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.path + ":1: " + msg + "; a start exits with status 1, "
        "a reload keeps the running configuration\n");
  }
}

// A link to a regular file is that file: a Kubernetes config map mounts
// each key as one.
TEST(ConfigurationCli, ALinkToARegularFileStarts) {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/real.yaml", "logLevel: info\n");
  ASSERT_EQ(::symlink("real.yaml", (dir + "/..data").c_str()), 0);
  ASSERT_EQ(::symlink("..data", (dir + "/config.yaml").c_str()), 0);
  testsupport::Child svc({P2K_BINARY, "-config", dir + "/config.yaml"});
  EXPECT_TRUE(svc.WaitForErr("Application started", 10s)) << svc.Err();
  svc.Signal(SIGTERM);
  EXPECT_EQ(svc.Wait(10s).exit_code, 0);
  // The checker reads it too: it finds the file empty of jobs.
  const auto r = testsupport::Run({P2K_CHECK_BINARY, "-config", dir + "/config.yaml"}, 30s);
  EXPECT_EQ(r.err, dir + "/config.yaml:1: no jobs: \"links\" and \"callStats\" are both empty, so "
                   "the service starts and runs nothing\n");
}

}  // namespace

#include "internal/platform/io/read_file.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/process.h"
#include "tests/support/time_bound.h"

namespace platform::io {
namespace {

constexpr std::size_t kBound = 1000;

class ReadFileTest : public ::testing::Test {
 protected:
  // A read that waits on a FIFO would hold the test until ctest's limit.
  const testsupport::TimeBound bound_{20};
  const std::string dir_ = testsupport::MakeTempDir();
};

// A Unix socket bound at `path`, open while the object lives.
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot bind a Unix socket at " << path;
    }
  }
  ~BoundSocket() { ::close(fd_); }

 private:
  int fd_;
};

TEST_F(ReadFileTest, RegularFilesAndLinksToThemAreReadWhole) {
  struct Case {
    std::string name, content;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"one line", "s3cret\n"},
      {"at the bound", std::string(kBound, 'x')},
      {"bytes of every value", std::string("\0\x01\xff\n\r", 5)},
  };
  int i = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir_ + "/f" + std::to_string(i);
    testsupport::WriteFile(file, c.content);
    // A Kubernetes secret volume: a link to a link to the file.
    const std::string data = dir_ + "/data" + std::to_string(i);
    const std::string link = dir_ + "/link" + std::to_string(i++);
    ASSERT_EQ(::symlink(file.c_str(), data.c_str()), 0);
    ASSERT_EQ(::symlink(data.c_str(), link.c_str()), 0);
    for (const std::string& path : {file, link}) {
      const auto got = ReadFile(path, kBound);
      ASSERT_TRUE(got.has_value()) << path << ": " << got.error().reason;
      EXPECT_EQ(*got, c.content) << path;
    }
  }
}

// Files that are not stored on a file system are refused before anything
// is read from them, and the refusal says what the file is.
TEST_F(ReadFileTest, FilesNotStoredAreRefusedWithoutWaiting) {
  const std::string fifo = dir_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket = dir_ + "/socket";
  BoundSocket bound(socket);
  const std::string fifo_link = dir_ + "/fifo-link";
  ASSERT_EQ(::symlink(fifo.c_str(), fifo_link.c_str()), 0);
  struct Case {
    std::string name, path, reason;
  };
  const Case kCases[] = {
      // Nobody writes to it: a blocking open would wait for good.
      {"a FIFO", fifo, "is a FIFO, not a regular file"},
      {"a link to a FIFO", fifo_link, "is a FIFO, not a regular file"},
      {"a socket", socket, "is a socket, not a regular file"},
      {"/dev/null", "/dev/null", "is a character device, not a regular file"},
      {"/dev/zero, without end", "/dev/zero", "is a character device, not a regular file"},
      // A regular file of size 0 to stat, holding the whole environment.
      {"/proc/self/environ", "/proc/self/environ", "is on procfs, not a regular file"},
      {"/proc/self/status", "/proc/self/status", "is on procfs, not a regular file"},
      // A regular file of size 4096 to stat, whatever it holds.
      {"a sysfs file", "/sys/kernel/mm/transparent_hugepage/enabled",
       "is on sysfs, not a regular file"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    if (::stat(c.path.c_str(), &st) != 0) {
      ADD_FAILURE() << c.path << " is missing on this machine";
      continue;
    }
    const auto got = ReadFile(c.path, kBound);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().fault, ReadFault::kNotStored);
    EXPECT_EQ(got.error().reason, c.reason);
  }
}

TEST_F(ReadFileTest, OtherFailuresTellTheFaultAndTheSystemsReason) {
  const std::string over = dir_ + "/over";
  testsupport::WriteFile(over, std::string(kBound + 1, 'x'));
  struct Case {
    std::string name, path;
    ReadFault fault;
    std::string reason;
  };
  const Case kCases[] = {
      {"missing", dir_ + "/missing", ReadFault::kOpen, "no such file or directory"},
      {"under a file", over + "/x", ReadFault::kOpen, "not a directory"},
      {"a directory", dir_, ReadFault::kDirectory, ""},
      {"one byte over the bound", over, ReadFault::kTooLarge, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = ReadFile(c.path, kBound);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().fault, c.fault);
    EXPECT_EQ(got.error().reason, c.reason);
  }
}

}  // namespace
}  // namespace platform::io

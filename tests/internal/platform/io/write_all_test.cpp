#include "internal/platform/io/write_all.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace platform::io {
namespace {

// A pipe whose read end a test drains into a string, bounded in time.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::pipe(fds_), 0); }
  void TearDown() override {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Reads until `want` bytes came or 10 s passed.
  std::string Drain(std::size_t want) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[8192];
    while (got.size() < want && std::chrono::steady_clock::now() < until) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fds_[0], buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  int fds_[2] = {-1, -1};
};

std::string Pattern(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

TEST_F(PipeTest, EveryByteArrivesInOrder) {
  // Sizes past the pipe's 64 KiB buffer make the kernel take them in parts.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536 + 1},
                                 std::size_t{1} << 20}) {
    SCOPED_TRACE(size);
    const std::string bytes = Pattern(size);
    std::thread writer([&] { WriteAll(fds_[1], bytes); });
    const std::string got = Drain(size);
    writer.join();
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == bytes);
  }
}

extern "C" void Nothing(int) {}

TEST_F(PipeTest, SignalsDuringABlockedWriteLoseNothing) {
  // A handler without SA_RESTART makes the blocked write(2) fail with EINTR
  // (or return short); either way the rest must follow.
  struct sigaction sa {}, old {};
  sa.sa_handler = Nothing;
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
  const std::string bytes = Pattern(std::size_t{1} << 20);
  std::atomic<bool> done{false};
  std::thread writer([&] {
    WriteAll(fds_[1], bytes);
    done = true;
  });
  // The writer blocks on the full pipe; interrupt it a few times.
  for (int i = 0; i < 20 && !done; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::pthread_kill(writer.native_handle(), SIGUSR1);
  }
  const std::string got = Drain(bytes.size());
  writer.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(got.size(), bytes.size());
  EXPECT_TRUE(got == bytes);
}

TEST(WriteAll, BadDescriptorEndsQuietly) {
  WriteAll(-1, "lost");  // returns instead of spinning
  SUCCEED();
}

}  // namespace
}  // namespace platform::io

// Shutdown of the real binary on SIGINT and SIGTERM. Times are asserted only
// as loose bounds around the 2-second wait before exit.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kBinary = P2K_BINARY;

const std::regex kStarted(
    R"re(\{"level":"info","msg":"Application started","time":"[^"]+"\}\n)re");
const std::regex kShutdown(
    R"re(\{"level":"info","msg":"Application gracefully shutdown","time":"[^"]+"\}\n)re");

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl + 1 - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

size_t Count(const std::vector<std::string>& lines, const std::regex& re) {
  size_t n = 0;
  for (const auto& line : lines) n += std::regex_match(line, re) ? 1 : 0;
  return n;
}

// True once the main thread of `pid` blocks SIGINT and SIGTERM, that is once
// the shutdown handler is installed. Polls /proc for at most `timeout`.
bool WaitForShutdownHandler(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  const unsigned long long want = (1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1));
  do {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigBlk:", 0) == 0 &&
          (std::stoull(line.substr(7), nullptr, 16) & want) == want) {
        return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  } while (Clock::now() < end);
  return false;
}

// The end of the shutdown wait: status 0, no signal, about 2 s after the
// signal (`took`).
void ExpectExitAfterTheWait(const testsupport::ProcessResult& r, Clock::duration took) {
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_GE(took, 1500ms);
  EXPECT_LE(took, 6s);
}

class Shutdown : public ::testing::Test {
 protected:
  std::string Config(const std::string& yaml) {
    const std::string path = dir_ + "/config" + std::to_string(++files_) + ".yaml";
    testsupport::WriteFile(path, yaml);
    return path;
  }

 private:
  std::string dir_ = testsupport::MakeTempDir();
  int files_ = 0;
};

// A configuration without jobs: the service stays up until the signal, logs
// the shutdown line once and exits 0 about 2 s after the signal.
TEST_F(Shutdown, FirstSignalExitsZeroTwoSecondsLater) {
  struct Case {
    std::string name;
    int sig;
    std::vector<std::string> args;
  };
  const std::string config = Config("logLevel: info\n");
  const Case cases[] = {
      {"SIGTERM", SIGTERM, {"-config", config}},
      {"SIGINT, other option forms", SIGINT, {"--config=" + config, "-debug"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {kBinary};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testsupport::Child child(argv);
    ASSERT_TRUE(child.WaitForErr("Application started", 10s)) << child.Err();

    const auto signalled = Clock::now();
    child.Signal(c.sig);
    const testsupport::ProcessResult r = child.Wait(8s);
    const auto took = Clock::now() - signalled;

    ASSERT_NO_FATAL_FAILURE(ExpectExitAfterTheWait(r, took));
    const std::vector<std::string> lines = Lines(r.err);
    ASSERT_EQ(lines.size(), 2u) << r.err;
    EXPECT_TRUE(std::regex_match(lines[0], kStarted)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], kShutdown)) << lines[1];
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Shutdown, SecondSignalDuringTheWaitChangesNothing) {
  testsupport::Child child({kBinary, "-config", Config("")});
  ASSERT_TRUE(child.WaitForErr("Application started", 10s)) << child.Err();

  const auto signalled = Clock::now();
  child.Signal(SIGTERM);
  ASSERT_TRUE(child.WaitForErr("Application gracefully shutdown", 5s)) << child.Err();
  child.Signal(SIGINT);
  child.Signal(SIGTERM);
  const testsupport::ProcessResult r = child.Wait(8s);
  const auto took = Clock::now() - signalled;

  ASSERT_NO_FATAL_FAILURE(ExpectExitAfterTheWait(r, took));
  EXPECT_EQ(Count(Lines(r.err), kShutdown), 1u) << r.err;
}

TEST_F(Shutdown, ThresholdErrorHidesStartAndShutdownLines) {
  testsupport::Child child({kBinary, "-config", Config("logLevel: error\n")});
  ASSERT_TRUE(WaitForShutdownHandler(child.pid(), 10s)) << child.Err();

  const auto signalled = Clock::now();
  child.Signal(SIGTERM);
  const testsupport::ProcessResult r = child.Wait(8s);
  const auto took = Clock::now() - signalled;

  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_GE(took, 1500ms);
  EXPECT_EQ(r.err, "");
}

// The scheduler is stopped: a job due every second gets at most the run
// that may already be under way when the signal arrives.
TEST_F(Shutdown, NoRunStartsAfterTheSignal) {
  const std::string config = Config(
      "links:\n"
      "  - cron: '@every 1s'\n"
      "    prometheus: http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "\n"
      "    query: up\n"
      "    siteuuid: site-1\n");
  testsupport::Child child({kBinary, "-config", config});
  // Nothing listens at the port, so every run fails at once with its line.
  ASSERT_TRUE(child.WaitForErr("\"msg\":\"Worker Links ", 10s)) << child.Err();

  child.Signal(SIGTERM);
  const testsupport::ProcessResult r = child.Wait(8s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);

  const std::vector<std::string> lines = Lines(r.err);
  size_t shutdown_at = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (std::regex_match(lines[i], kShutdown)) shutdown_at = i;
  }
  ASSERT_LT(shutdown_at, lines.size()) << r.err;
  size_t runs_after = 0;
  for (size_t i = shutdown_at + 1; i < lines.size(); ++i) {
    if (lines[i].find("\"msg\":\"Worker Links ") != std::string::npos) ++runs_after;
  }
  EXPECT_LE(runs_after, 1u) << r.err;
}

TEST_F(Shutdown, OtherSignalsKeepTheirDefaultEffect) {
  testsupport::Child child({kBinary, "-config", Config("")});
  ASSERT_TRUE(child.WaitForErr("Application started", 10s)) << child.Err();
  child.Signal(SIGHUP);
  const testsupport::ProcessResult r = child.Wait(8s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGHUP);
}

}  // namespace

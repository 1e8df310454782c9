// The real binary under a test's own systemd: the datagrams it sends to
// NOTIFY_SOCKET around its start, its shutdown and its watchdog, and what it
// does when they cannot be sent. Times are loose bounds.

#include <signal.h>
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/internal/platform/systemd/notify_socket.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

const std::string kBinary = P2K_BINARY;

class SystemdNotify : public NotifySocketTest {
 protected:
  std::string Config(const std::string& yaml) {
    const std::string path = dir() + "/config.yaml";
    testsupport::WriteFile(path, yaml);
    return path;
  }
  // A job due every second whose runs fail at once (nothing listens).
  std::string ConfigWithAJob() {
    return Config(
        "links:\n"
        "  - cron: '@every 1s'\n"
        "    prometheus: http://127.0.0.1:" + std::to_string(testsupport::FreePort()) + "\n"
        "    query: up\n"
        "    siteuuid: site-1\n");
  }
};

// READY=1 once, after the start line and with the scheduler running (a run
// follows); nothing more while it serves; STOPPING=1 at SIGTERM, while the
// process still waits out its 2 seconds; nothing after.
TEST_F(SystemdNotify, ReadyAfterTheStartAndStoppingAtTheSignal) {
  testsupport::Child child({kBinary, "-config", ConfigWithAJob()});
  const std::optional<std::string> ready = Receive(10s);
  ASSERT_EQ(ready, "READY=1") << child.Err();
  EXPECT_NE(child.Err().find("\"msg\":\"Application started\""), std::string::npos) << child.Err();
  EXPECT_TRUE(child.WaitForErr("\"msg\":\"Worker Links ", 5s)) << child.Err();
  EXPECT_EQ(Receive(500ms), std::nullopt);

  child.Signal(SIGTERM);
  EXPECT_EQ(Receive(5s), "STOPPING=1");
  const testsupport::ProcessResult r = child.Wait(8s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Receive(0ms), std::nullopt);
  EXPECT_EQ(r.err.find("systemd"), std::string::npos) << r.err;
}

// Each reload, good or failed, is RELOADING=1 with the monotonic time of
// its start, then READY=1 once it is over.
TEST_F(SystemdNotify, ReloadingThenReadyAroundEachReload) {
  const std::string path = ConfigWithAJob();
  testsupport::Child child({kBinary, "-config", path}, {"PROM2KIVO_RELOAD_ON_SIGHUP=1"});
  ASSERT_EQ(Receive(10s), "READY=1") << child.Err();
  for (const std::string yaml : {"logLevel: info\n", "links: {\n"}) {
    SCOPED_TRACE(yaml);
    testsupport::WriteFile(path, yaml);
    timespec before{};
    clock_gettime(CLOCK_MONOTONIC, &before);
    child.Signal(SIGHUP);
    const std::optional<std::string> reloading = Receive(10s);
    ASSERT_TRUE(reloading.has_value()) << child.Err();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*reloading, m, std::regex("RELOADING=1\nMONOTONIC_USEC=([0-9]+)")))
        << *reloading;
    const long long usec = std::stoll(m[1].str());
    EXPECT_GE(usec, static_cast<long long>(before.tv_sec) * 1'000'000 + before.tv_nsec / 1000);
    EXPECT_EQ(Receive(10s), "READY=1");
  }
  EXPECT_NE(child.Err().find("\"msg\":\"Configuration reloaded\""), std::string::npos);
  EXPECT_NE(child.Err().find("\"msg\":\"Configuration reload failed: "), std::string::npos);
  child.Signal(SIGTERM);
  EXPECT_EQ(Receive(5s), "STOPPING=1");
  EXPECT_EQ(child.Wait(8s).exit_code, 0);
}

// A start that fails never says READY=1.
TEST_F(SystemdNotify, AFailedStartNeverSaysReady) {
  testsupport::Child child({kBinary, "-config", Config("links: {\n")});
  const testsupport::ProcessResult r = child.Wait(8s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(Receive(0ms), std::nullopt);
}

// With WATCHDOG_USEC the messages keep coming while the service idles,
// after READY=1; without it none come.
TEST_F(SystemdNotify, WatchdogOnlyWhenAskedFor) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    bool pings;
  };
  const Case cases[] = {
      {"WATCHDOG_USEC of 400 ms", {"WATCHDOG_USEC=400000"}, true},
      {"no WATCHDOG_USEC", {"WATCHDOG_USEC="}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Drain();
    testsupport::Child child({kBinary, "-config", ConfigWithAJob()}, c.env);
    ASSERT_EQ(Receive(10s), "READY=1") << child.Err();
    // About four a period (100 ms); three in two seconds leaves room for a
    // busy machine.
    int pings = 0;
    for (int i = 0; i < 3; ++i) {
      const std::optional<std::string> got = Receive(i == 0 ? 2000ms : 700ms);
      if (!got) break;
      EXPECT_EQ(*got, "WATCHDOG=1");
      ++pings;
    }
    EXPECT_EQ(pings, c.pings ? 3 : 0);
    child.Signal(SIGTERM);
    const testsupport::ProcessResult r = child.Wait(8s);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
  }
}

// A NOTIFY_SOCKET that nobody listens at: one warning line per message that
// could not go, naming it and the system's reason, and the service runs and
// stops as it would without systemd.
TEST_F(SystemdNotify, AMessageThatCannotBeSentIsLoggedAndChangesNothing) {
  const std::string nowhere = dir() + "/nobody-listens";
  testsupport::Child child({kBinary, "-config", ConfigWithAJob()}, {"NOTIFY_SOCKET=" + nowhere});
  ASSERT_TRUE(child.WaitForErr("\"msg\":\"Worker Links ", 10s)) << child.Err();
  child.Signal(SIGTERM);
  const testsupport::ProcessResult r = child.Wait(8s);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  for (const std::string state : {"READY=1", "STOPPING=1"}) {
    const std::regex line("\\{\"level\":\"warning\",\"msg\":\"cannot tell systemd " + state +
                          ": sd_notify: No such file or directory\",\"time\":\"[^\"]+\"\\}\n");
    std::size_t n = 0;
    for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), line); it != std::sregex_iterator(); ++it) ++n;
    EXPECT_EQ(n, 1u) << state << "\n" << r.err;
  }
}

}  // namespace

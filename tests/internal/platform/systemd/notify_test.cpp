#include "internal/platform/systemd/notify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tests/internal/platform/systemd/notify_socket.h"

namespace platform::systemd {
namespace {

using Notifier = NotifySocketTest;

std::uint64_t MonotonicMicros() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000u;
}

TEST_F(Notifier, EachStateIsOneDatagram) {
  struct Case {
    std::string_view name;
    std::function<Status()> send;
    std::string_view want;
  };
  const Case kCases[] = {
      {"ready", NotifyReady, "READY=1"},
      {"stopping", NotifyStopping, "STOPPING=1"},
      {"watchdog", NotifyWatchdog, "WATCHDOG=1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Status sent = c.send();
    ASSERT_TRUE(sent) << sent.error().text;
    EXPECT_EQ(Receive(std::chrono::seconds(5)), c.want);
  }
}

TEST_F(Notifier, ReloadingCarriesTheMonotonicTimeOfTheCall) {
  const std::uint64_t before = MonotonicMicros();
  const Status sent = NotifyReloading();
  const std::uint64_t after = MonotonicMicros();
  ASSERT_TRUE(sent) << sent.error().text;
  const std::optional<std::string> got = Receive(std::chrono::seconds(5));
  ASSERT_TRUE(got);
  constexpr std::string_view kHead = "RELOADING=1\nMONOTONIC_USEC=";
  ASSERT_TRUE(got->starts_with(kHead)) << *got;
  const std::string digits = got->substr(kHead.size());
  ASSERT_FALSE(digits.empty());
  ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << *got;
  const std::uint64_t usec = std::stoull(digits);
  EXPECT_GE(usec, before);
  EXPECT_LE(usec, after);
}

TEST_F(Notifier, WithoutNotifySocketNothingIsSent) {
  unsetenv("NOTIFY_SOCKET");
  EXPECT_TRUE(NotifyReady());
  EXPECT_TRUE(NotifyReloading());
  EXPECT_TRUE(NotifyStopping());
  EXPECT_TRUE(NotifyWatchdog());
  EXPECT_EQ(Receive(std::chrono::milliseconds(200)), std::nullopt);
}

TEST_F(Notifier, ASocketThatIsGoneIsAnError) {
  setenv("NOTIFY_SOCKET", (dir() + "/gone").c_str(), 1);
  const Status sent = NotifyReady();
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text, "sd_notify: No such file or directory");
}

TEST_F(Notifier, WatchdogPeriodFromTheEnvironment) {
  struct Case {
    const char* usec;  // nullptr: unset
    std::optional<std::string> pid;
    std::optional<std::chrono::microseconds> want;
  };
  const std::string self = std::to_string(getpid());
  const Case kCases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {"2000000", std::nullopt, std::chrono::seconds(2)},
      {"2000000", self, std::chrono::seconds(2)},
      {"2000000", std::to_string(getpid() + 1), std::nullopt},  // meant for another process
      {"0", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"2s", std::nullopt, std::nullopt},
      {"-5", std::nullopt, std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid.value_or("(unset)"));
    if (c.usec) setenv("WATCHDOG_USEC", c.usec, 1);
    else unsetenv("WATCHDOG_USEC");
    if (c.pid) setenv("WATCHDOG_PID", c.pid->c_str(), 1);
    else unsetenv("WATCHDOG_PID");
    EXPECT_EQ(WatchdogPeriod(), c.want);
  }
}

}  // namespace
}  // namespace platform::systemd

#include "internal/platform/systemd/notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include <cstdint>
#include <system_error>
#include <string>

namespace platform::systemd {
namespace {

Status Send(const char* state) {
  // Zero: leave NOTIFY_SOCKET in the environment for the next message.
  const int r = sd_notify(0, state);
  if (r < 0) return Fail("sd_notify: " + std::system_category().message(-r));
  return {};
}

}  // namespace

Status NotifyReady() { return Send("READY=1"); }

Status NotifyReloading() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t usec = static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000u +
                             static_cast<std::uint64_t>(ts.tv_nsec) / 1'000u;
  const std::string state = "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
  return Send(state.c_str());
}

Status NotifyStopping() { return Send("STOPPING=1"); }

Status NotifyWatchdog() { return Send("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> WatchdogPeriod() {
  std::uint64_t usec = 0;
  // Zero: keep WATCHDOG_USEC for children such as a re-exec; the service
  // starts none, but nothing is gained by unsetting it.
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return std::nullopt;
  return std::chrono::microseconds(usec);
}

}  // namespace platform::systemd

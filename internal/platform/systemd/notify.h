// Telling systemd the service's state through sd_notify: ready, reloading,
// stopping, and alive (the watchdog). Under a unit of Type=notify systemd
// hands the service a datagram socket in NOTIFY_SOCKET; without it (a run
// from a shell, a unit of another type) every call here does nothing and
// succeeds. Every function is thread-safe.
#pragma once

#include <chrono>
#include <optional>

#include "internal/platform/error/result.h"

namespace platform::systemd {

// Sends READY=1: the service has started (or ended a reload) and runs its
// jobs. Fails with a text naming the cause when the socket is set but the
// message cannot be sent.
[[nodiscard]] Status NotifyReady();

// Sends RELOADING=1 with MONOTONIC_USEC= the CLOCK_MONOTONIC time of the
// call in microseconds, as systemd asks of a reload; READY=1 ends it.
[[nodiscard]] Status NotifyReloading();

// Sends STOPPING=1: the service has begun to shut down.
[[nodiscard]] Status NotifyStopping();

// Sends WATCHDOG=1: the service is alive. See Watchdog (watchdog.h) for
// who sends it.
[[nodiscard]] Status NotifyWatchdog();

// The watchdog's period that systemd set for this process (WATCHDOG_USEC,
// and WATCHDOG_PID when present must be this process), or nothing when no
// watchdog is asked for or the variables do not parse.
std::optional<std::chrono::microseconds> WatchdogPeriod();

}  // namespace platform::systemd

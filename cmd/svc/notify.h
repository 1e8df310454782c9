// What the service tells systemd about its state (READY=1, STOPPING=1, the
// reload's messages, and the watchdog) goes through here, so that a failed
// message reads the same wherever it was sent from. Without NOTIFY_SOCKET
// (a run from a shell) nothing is sent and nothing is logged.
#pragma once

#include <optional>
#include <string_view>

#include "internal/platform/engine/engine.h"
#include "internal/platform/error/result.h"
#include "internal/platform/systemd/watchdog.h"

namespace svc {

// Logs one warning line naming `state` (for example "READY=1") and the cause
// when `sent` failed; does nothing otherwise. The service carries on either
// way: systemd, not the service, acts on a message that did not arrive.
// Thread-safe.
void ReportNotify(std::string_view state, const platform::Status& sent);

// Tells systemd READY=1, and when it asked for a watchdog (WATCHDOG_USEC)
// starts one for `engine` in `watchdog`, which the caller keeps for as long
// as the process runs. Call once, after the scheduler has started the
// engine's loops. A watchdog thread that cannot be started is a fatal
// start-up failure (exit status 1): without it systemd would kill the
// service one period later anyway.
void AnnounceReady(platform::engine::Engine& engine,
                   std::optional<platform::systemd::Watchdog>& watchdog);

}  // namespace svc

/*
 * Reports readiness to systemd first and then starts the watchdog if a period is set, so a failed
 * ready message costs only a warning and does not keep the watchdog from starting.
 */
#include "cmd/svc/notify.h"

#include <optional>
#include <string>
#include <system_error>

#include "internal/platform/engine/engine.h"
#include "internal/platform/log/log.h"
#include "internal/platform/systemd/notify.h"
#include "internal/platform/systemd/watchdog.h"

namespace svc {

void ReportNotify(std::string_view state, const platform::Status& sent) {
  // A true status means success, so the error text is read only after a failure.
  if (sent) return;
  platform::log::Warning("cannot tell systemd " + std::string(state) + ": " + sent.error().text);
}

void AnnounceReady(platform::engine::Engine& engine,
                   std::optional<platform::systemd::Watchdog>& watchdog) {
  ReportNotify("READY=1", platform::systemd::NotifyReady());
  const std::optional<std::chrono::microseconds> period = platform::systemd::WatchdogPeriod();
  if (!period) return;
  try {
    // Built in place in the caller's optional, so it outlives this call.
    watchdog.emplace(engine, *period);
  } catch (const std::system_error& e) {
    platform::log::Fatal(std::string("cannot start the systemd watchdog: ") + e.what());
  }
}

}  // namespace svc

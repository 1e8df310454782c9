// Reloading the configuration file on SIGHUP, when the environment asks
// for it (PROM2KIVO_RELOAD_ON_SIGHUP). A reload reads the file by the
// start's rules (appconfig::Load) and, when it loads, compiles it
// (plan::Compile), puts the plan's entries in place of the running ones
// (Jobs::Replace) and its log level in force;
// what the process sets up once (the leader election) stays as started.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/svc/start.h"
#include "internal/appconfig/config.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/error/result.h"
#include "internal/platform/metrics/recorder.h"
#include "internal/status/board.h"

namespace svc {

// The variable that turns reloads on.
inline constexpr const char* kReloadVariable = "PROM2KIVO_RELOAD_ON_SIGHUP";

// What the variable's value asks for: "1" and "true" turn reloads on; "0",
// "false", the empty text and no variable (nullptr) leave them off. Any
// other value fails with
//   "PROM2KIVO_RELOAD_ON_SIGHUP: invalid value "<value>": want 1, true, 0
//    or false"
// (the value quoted with backslash escapes). Pure.
[[nodiscard]] platform::Result<bool> ReloadOnHangUp(const char* value);

// Blocks SIGHUP in the calling thread, and so in every thread it starts
// later: the signal then waits for the reload thread instead of ending the
// process. Call first thing in main, before any thread exists.
void BlockHangUp();

// Reloads of one configuration file, one at a time.
class Reloader {
 public:
  // Reloads `path` into `apply`; `started` is the configuration as the
  // start loaded it (its leader election is what stays); counts in
  // `recorder` when there is one, with the times of `clock`, which must
  // outlive the reloader, and tells each reload's result to `board` when
  // there is one (a failure's message scrubbed of the proxy variables' and
  // the learned secrets).
  Reloader(std::string path, ApplyConfig apply, const appconfig::AppConfig& started,
           platform::metrics::Recorder* recorder, const platform::clock::Clock& clock,
           status::Board* board = nullptr);

  // One reload. On failure nothing changes, and one error line says
  // "Configuration reload failed: " followed by the message the start
  // would end with. On success the entries are replaced, "logLevel" is in
  // force for every line after, a warning names each section that changed
  // but stays as started ("leaderElection"), and one info line says
  // "Configuration reloaded". Returns whether the file loaded. When memory
  // runs out while the plan is compiled or the entries are replaced, writes the start's fatal line
  // "failed to register jobs: cannot allocate memory" and exits with
  // status 1. Not thread-safe: one reload at a time.
  bool Reload();

 private:
  const std::string path_;
  const ApplyConfig apply_;
  const std::optional<appconfig::LeaderElection> election_;
  platform::metrics::Recorder* const recorder_;
  const platform::clock::Clock& clock_;
  status::Board* const board_;
};

// Starts the thread that reloads with `reloader` on each SIGHUP (which
// BlockHangUp must have blocked), telling systemd RELOADING=1 before and
// READY=1 after. SIGHUPs that arrive during a reload are merged into one
// more reload after it. `reloader` must outlive the process. When the
// thread cannot be started, writes a fatal line and exits with status 1.
void ServeReloads(Reloader& reloader);

}  // namespace svc

#include "cmd/svc/reload.h"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cmd/svc/notify.h"
#include "internal/appconfig/load.h"
#include "internal/platform/log/log.h"
#include "internal/platform/secret/learned.h"
#include "internal/platform/secret/secrets.h"
#include "internal/platform/systemd/notify.h"
#include "internal/platform/text/quote.h"

namespace svc {
namespace {

bool SameElection(const std::optional<appconfig::LeaderElection>& a,
                  const std::optional<appconfig::LeaderElection>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  // Where the section stands in the file is no part of it.
  return a->Endpoints == b->Endpoints && a->Key == b->Key && a->Ttl == b->Ttl;
}

double WallSeconds(const platform::clock::Clock& clock) {
  return std::chrono::duration<double>(clock.Now().time_since_epoch()).count();
}

// The nice value of the reload thread: the lowest priority short of idle.
constexpr int kReloadNice = 19;

sigset_t HangUp() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

platform::Result<bool> ReloadOnHangUp(const char* value) {
  if (value == nullptr) return false;
  const std::string_view v = value;
  if (v == "1" || v == "true") return true;
  if (v.empty() || v == "0" || v == "false") return false;
  return platform::Fail(std::string(kReloadVariable) + ": invalid value " + platform::text::Quote(v) +
                        ": want 1, true, 0 or false");
}

void BlockHangUp() {
  const sigset_t set = HangUp();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

Reloader::Reloader(std::string path, ApplyConfig apply, const appconfig::AppConfig& started,
                   platform::metrics::Recorder* recorder, const platform::clock::Clock& clock,
                   status::Board* board)
    : path_(std::move(path)),
      apply_(std::move(apply)),
      election_(started.LeaderElection),
      recorder_(recorder),
      clock_(clock),
      board_(board) {}

bool Reloader::Reload() {
  platform::Result<appconfig::AppConfig> loaded = appconfig::Load(path_);
  if (!loaded) {
    platform::log::Error("Configuration reload failed: " + loaded.error().text);
    if (recorder_ != nullptr) recorder_->ConfigReloaded(false, WallSeconds(clock_));
    if (board_ != nullptr) {
      platform::secret::Secrets secrets;
      secrets.AddProxyEnvironment();
      if (apply_.learned != nullptr) {
        if (const auto learned = apply_.learned->Forms()) secrets.Add(*learned);
      }
      board_->Reloaded(false, clock_.Now(),
                       secrets.Scrub(loaded.error().text));
    }
    return false;
  }
  // The section as written is what the warning compares: it stays as
  // started whatever it says.
  const bool election_changed = !SameElection(election_, loaded->LeaderElection);
  platform::log::Level threshold = platform::log::Level::kInfo;
  try {
    const plan::Plan plan = apply_.compile(std::move(*loaded));
    threshold = plan.threshold;
    apply_.apply(plan);
  } catch (const std::bad_alloc&) {
    // Half the entries replaced is no state to run on; the start ends so
    // too.
    platform::log::Fatal("failed to register jobs: cannot allocate memory");
  }
  platform::log::SetThreshold(threshold);
  if (election_changed) {
    platform::log::Warning(
        "Configuration reload: leaderElection changed; it stays as started until a restart");
  }
  platform::log::Info("Configuration reloaded");
  if (recorder_ != nullptr) recorder_->ConfigReloaded(true, WallSeconds(clock_));
  if (board_ != nullptr) board_->Reloaded(true, clock_.Now());
  return true;
}

void ServeReloads(Reloader& reloader) {
  auto serve = [&reloader] {
    // A reload is a burst of CPU (reading and decoding the file) that no
    // due run should wait for: this thread gives way to the loops. (Linux
    // keeps a nice value per thread.)
    static_cast<void>(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kReloadNice));
    const sigset_t set = HangUp();
    for (;;) {
      // A SIGHUP that comes while a reload runs stays pending (one at
      // most, however many arrive) and is taken here right after it.
      if (sigwaitinfo(&set, nullptr) < 0) continue;  // EINTR: wait again
      ReportNotify("RELOADING=1", platform::systemd::NotifyReloading());
      reloader.Reload();
      ReportNotify("READY=1", platform::systemd::NotifyReady());
    }
  };
  try {
    std::thread(serve).detach();
  } catch (const std::system_error& e) {
    platform::log::Fatal(std::string("cannot start the reload thread: ") + e.what());
  }
}

}  // namespace svc

#include "cmd/svc/stop.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "cmd/svc/notify.h"
#include "internal/platform/log/log.h"
#include "internal/platform/systemd/notify.h"

void stop(platform::cron::Scheduler& scheduler, std::function<void()> resign) {
  // Blocked signals stay pending in the kernel until the handler thread takes
  // them: at most one SIGINT and one SIGTERM, the queue of two. Blocking here,
  // before any other thread exists, makes every thread started later inherit
  // the mask, so no thread can be killed by the default action meanwhile.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto handler = [&scheduler, signals, resign = std::move(resign)] {
    while (sigwaitinfo(&signals, nullptr) < 0) {
      // Only EINTR is possible for a valid set; wait again.
    }
    platform::log::Info("Application gracefully shutdown");
    svc::ReportNotify("STOPPING=1", platform::systemd::NotifyStopping());
    // Runs in progress are neither waited for nor interrupted; they end with
    // the process. Later signals stay pending and change nothing.
    scheduler.Stop();
    if (resign) resign();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::_Exit(0);
  };
  try {
    std::thread(handler).detach();
  } catch (const std::system_error& e) {
    // Without the handler the signals would stay blocked and the service
    // could not be stopped: a start-up failure.
    platform::log::Fatal(std::string("cannot start the shutdown handler: ") + e.what());
  }
}

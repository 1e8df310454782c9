// The service's entry point: parses the command line, loads the
// configuration, registers the jobs, starts the scheduler and blocks until a
// shutdown signal ends the process.

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "cmd/svc/jobs.h"
#include "cmd/svc/reload.h"
#include "cmd/svc/election.h"
#include "cmd/svc/notify.h"
#include "cmd/svc/start.h"
#include "cmd/svc/stop.h"
#include "internal/appconfig/init.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/cron/scheduler.h"
#include "internal/platform/engine/engine.h"
#include "internal/platform/flags/flags.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/url.h"
#include "internal/platform/io/write_all.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/recorder.h"
#include "internal/platform/metrics/server.h"
#include "internal/platform/stall/watch.h"
#include "internal/platform/systemd/watchdog.h"
#include "internal/platform/version/version.h"
#include "internal/status/board.h"
#include "internal/status/pages.h"

namespace {

// The command line's answers go to standard error as they are, in one write.
void WriteStderr(std::string_view bytes) { platform::io::WriteAll(STDERR_FILENO, bytes); }

// Bursts (a storm of queued runs, large replies) must not leave the
// process's memory high for good: big blocks come from mmap and go back at
// once, and a timer on the first loop hands freed heap back now and then.
constexpr int kMmapThreshold = 256 * 1024;
constexpr auto kTrimEvery = std::chrono::seconds(30);

// Runs in flight each hold a few descriptors; the soft limit that shells
// hand out (often 1,024) is far below what the hard limit allows.
void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  static_cast<void>(::setrlimit(RLIMIT_NOFILE, &limit));
}

// The /metrics endpoint, only when PROM2KIVO_METRICS_ADDRESS names an
// address (an empty value counts as unset): makes the recorder that counts
// and binds the endpoint on `loop`, which ServeMetrics then runs, with the
// status pages of `board`, made on `pages` at the times of `clock`. An
// address that cannot be bound ends the start with one fatal line. Returns
// the endpoint, or nullptr when metrics are off.
std::unique_ptr<platform::metrics::Server> StartMetrics(
    asio::io_context& loop, std::optional<platform::metrics::Recorder>& recorder,
    const status::Board& board, asio::io_context& pages, const platform::clock::Clock& clock) {
  const char* address = std::getenv("PROM2KIVO_METRICS_ADDRESS");
  if (address == nullptr || *address == '\0') return nullptr;
  platform::metrics::Recorder& r = recorder.emplace(platform::Version(), svc::JobKinds());
  platform::metrics::ServerOptions server_options;
  server_options.exposition = [&r] { return r.Exposition(); };
  server_options.pages = status::StatusPages(board, [&clock] { return clock.Now(); });
  server_options.page_executor = pages.get_executor();
  auto server = platform::metrics::Listen(loop.get_executor(), address, std::move(server_options));
  if (!server) platform::log::Fatal(server.error().text);
  // The port actually bound, which the address may have left to the system.
  platform::log::Info("Metrics listening on " + (*server)->address());
  return std::move(*server);
}

// Starts the thread that runs the metrics endpoint's `loop`, and the one
// that makes the status pages on `pages`: a page reads every entry's state,
// and a burst of page loads must hold up neither a scrape nor a due run.
// Like every thread of the service, after the shutdown signals are blocked.
void ServeMetrics(asio::io_context& loop, asio::io_context& pages) {
  try {
    std::thread([&loop] {
      auto work = asio::make_work_guard(loop);
      loop.run();
    }).detach();
    std::thread([&pages] {
      auto work = asio::make_work_guard(pages);
      pages.run();
    }).detach();
  } catch (const std::system_error& e) {
    platform::log::Fatal(std::string("cannot start the metrics endpoint's thread: ") + e.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The time everything reads and waits on, from the very start.
  const platform::clock::HostClock clock;
  const auto started = clock.Now();
  // With reloads asked for, SIGHUP is blocked before anything else, so that
  // one sent early cannot end the process; it waits for the reload thread.
  const platform::Result<bool> reload_on_hangup =
      svc::ReloadOnHangUp(std::getenv(svc::kReloadVariable));
  if (reload_on_hangup.value_or(false)) svc::BlockHangUp();
  // libcurl's global set-up waits for the first request where libcurl
  // allows it (a service whose jobs are not due yet stays small); else it
  // runs now, before any thread.
  if (!platform::http::GlobalInitMayWait()) platform::http::GlobalInit();
  platform::log::UseJsonFormat();
  RaiseOpenFilesLimit();
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);

  // argv may be empty when the process was started without even a name.
  const std::string_view program = argc > 0 ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const platform::flags::Outcome parsed = platform::flags::Parse(args);
  switch (parsed.kind) {
    case platform::flags::Outcome::Kind::kHelp:
      WriteStderr(platform::flags::Usage(program));
      return 0;
    case platform::flags::Outcome::Kind::kError:
      WriteStderr(parsed.error + "\n" + platform::flags::Usage(program));
      return 2;
    case platform::flags::Outcome::Kind::kRun:
      break;
  }
  const platform::flags::Options& options = parsed.options;
  if (options.config.empty()) platform::log::Fatal("-config flag is required");
  if (!reload_on_hangup) platform::log::Fatal(reload_on_hangup.error().text);

  appconfig::Init(options.config);

  // The composition root: every part of the service is made here and
  // handed what it needs. All of them live until the process ends: main
  // never returns from here on, and the process ends from the shutdown
  // handler's thread.
  // One event loop per usable core; their threads start with the scheduler.
  platform::engine::Engine engine;
  platform::http::FetchTransport transport;
  // What the status pages show, and the loop they are made on.
  status::Board board(std::string(platform::Version()), started, options.config);
  asio::io_context pages(1);
  // The loop that serves /metrics: a thread of its own, so that making a
  // large exposition (tens of MB at 100,000 entries) and writing it to slow
  // scrapers never holds back a due run on the engine's loops.
  asio::io_context metrics_loop(1);
  std::optional<platform::metrics::Recorder> metrics;
  const std::unique_ptr<platform::metrics::Server> metrics_server =
      StartMetrics(metrics_loop, metrics, board, pages, clock);
  platform::metrics::Recorder* const recorder = metrics ? &*metrics : nullptr;
  status::Board* const shown = recorder != nullptr ? &board : nullptr;

  // With a leader election, only the leader starts runs.
  svc::Leadership leadership(appconfig::Config.Election, clock, transport, recorder);
  board.SetLeader(leadership.Gate());
  platform::cron::Scheduler scheduler(engine, clock, {.may_start = leadership.Gate()});
  stop(scheduler, [&leadership] { leadership.Resign(); });
  if (metrics_server) ServeMetrics(metrics_loop, pages);
  // Names every query and delivery outstanding for a minute, on the loops
  // that run them; lives until the process ends, as the runs may.
  const platform::stall::Watch stalls(engine, clock, {.show_url = platform::http::DisplayUrl});
  const std::unique_ptr<svc::Registration> registration =
      start(scheduler, options.debug, transport, recorder, shown, &stalls, leadership.Gate());
  platform::log::Info("Application started");
  leadership.Start(engine.Executor(0));
  scheduler.Start();
  std::optional<platform::systemd::Watchdog> watchdog;
  svc::AnnounceReady(engine, watchdog);
  std::optional<svc::Reloader> reloader;
  if (*reload_on_hangup) {
    svc::ServeReloads(reloader.emplace(
        options.config, registration->Reloading(), appconfig::Config, recorder, clock, shown));
  }
  // Decoding the configuration left freed memory behind; the service may
  // idle for hours, so hand it back now.
  malloc_trim(0);
  platform::engine::Every(engine.Executor(0), kTrimEvery, [] { malloc_trim(0); });

  // The process ends from the shutdown handler's thread. No signal handler is
  // installed, so pause() never returns; it costs no timer and no polling.
  for (;;) pause();
}

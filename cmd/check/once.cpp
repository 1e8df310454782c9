#include "cmd/check/once.h"

#include <unistd.h>

#include <exception>
#include <string>

#include "cmd/svc/render.h"
#include "internal/entities/callStats/worker.h"
#include "internal/entities/links/worker.h"
#include "internal/platform/engine/engine.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/url.h"
#include "internal/platform/log/log.h"

namespace check {
namespace {

namespace http = platform::http;

// Queries go to Prometheus as usual; deliveries are printed instead of
// sent, and answered 200 so that the run goes on to its later targets.
class PrintDeliveries final : public http::Transport {
 public:
  asio::awaitable<platform::Result<http::Response>> Send(http::Pool& pool,
                                                         http::Request req) override {
    if (&pool != &http::DeliveryPool()) return http::Fetch(pool, std::move(req));
    return Print(std::move(req));
  }

 private:
  static asio::awaitable<platform::Result<http::Response>> Print(http::Request req) {
    platform::log::Stdout(req.method + " " + http::DisplayUrl(req.url) + "\n" + req.body + "\n");
    http::Response answer;
    answer.status = 200;
    answer.status_text = "200 OK";
    co_return answer;
  }
};

// The peers of the dry run: the printing transport on the usual pools.
class DryRun {
 public:
  DryRun() = default;
  DryRun(const DryRun&) = delete;
  DryRun& operator=(const DryRun&) = delete;
  const entities::Peers& peers() const { return peers_; }

 private:
  PrintDeliveries transport_;
  entities::Peers peers_{transport_, http::QueryPool(), http::DeliveryPool()};
};

// One run of one job; a failure or a fault is reported on standard error as
// "once: " and the run-failure line's words (passwords masked). Returns whether it
// succeeded.
template <class Entry>
bool RunOne(const char* kind, const Entry& entry, asio::awaitable<platform::Status> run) {
  std::string failure;
  try {
    const platform::Status status = platform::engine::BlockOn(std::move(run));
    if (status) return true;
    failure = status.error().text;
  } catch (const std::exception& e) {
    failure = std::string("fault: ") + e.what();
  }
  const std::string line =
      std::string("once: Worker ") + kind + " " + svc::Render(entry) + " " + failure + "\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  return false;
}

}  // namespace

int RunOnce(const appconfig::AppConfig& config) {
  DryRun dry_run;
  bool all_ok = true;
  for (const appconfig::Link& link : config.Links) {
    all_ok &= RunOne("Links", link, links::Worker(link, false, dry_run.peers()));
  }
  for (const appconfig::CallStat& stat : config.CallStats) {
    all_ok &= RunOne("CallStats", stat, callStats::Worker(stat, false, dry_run.peers()));
  }
  return all_ok ? 0 : 1;
}

}  // namespace check

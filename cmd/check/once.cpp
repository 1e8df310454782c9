#include "cmd/check/once.h"

#include <unistd.h>

#include <exception>
#include <string>

#include "internal/appconfig/render.h"
#include "internal/entities/callStats/worker.h"
#include "internal/entities/links/worker.h"
#include "internal/plan/plan.h"
#include "internal/platform/engine/engine.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/url.h"
#include "internal/platform/io/write_all.h"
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
    return Print(std::move(req), *secrets_);
  }

  // The scrubber of the job that runs next, for what is printed.
  void Scrubbing(const plan::Scrubber* secrets) { secrets_ = secrets; }

 private:
  static asio::awaitable<platform::Result<http::Response>> Print(
      http::Request req, const plan::Scrubber& secrets) {
    platform::log::Stdout(
        secrets.Scrub(req.method + " " + http::DisplayUrl(req.url) + "\n" + req.body + "\n"));
    http::Response answer;
    answer.status = 200;
    answer.status_text = "200 OK";
    co_return answer;
  }

  const plan::Scrubber* secrets_ = nullptr;
};

// The peers of the dry run: the printing transport on the usual pools.
class DryRun {
 public:
  DryRun() = default;
  DryRun(const DryRun&) = delete;
  DryRun& operator=(const DryRun&) = delete;
  const entities::Peers& peers() const { return peers_; }
  PrintDeliveries& transport() { return transport_; }

 private:
  PrintDeliveries transport_;
  entities::Peers peers_{transport_, http::QueryPool(), http::DeliveryPool()};
};

// One run of one job; a failure or a fault is reported on standard error as
// "once: " and the run-failure line's words (passwords masked, secrets
// scrubbed, as in the service's line). Returns whether it succeeded.
template <class Entry, class Worker>
bool RunOne(DryRun& dry_run, const char* kind, const plan::Entry<Entry>& entry, Worker worker) {
  const plan::Scrubber& secrets = entry.scrubber();
  dry_run.transport().Scrubbing(&secrets);
  asio::awaitable<platform::Status> run = worker(entry, false, dry_run.peers());
  std::string failure;
  try {
    const platform::Status status = platform::engine::BlockOn(std::move(run));
    if (status) return true;
    failure = status.error().text;
  } catch (const std::exception& e) {
    failure = std::string("fault: ") + e.what();
  }
  const std::string line = secrets.Scrub(std::string("once: Worker ") + kind + " " +
                                         appconfig::Render(entry.record) + " " + failure + "\n");
  platform::io::WriteAll(STDERR_FILENO, line);
  return false;
}

}  // namespace

int RunOnce(const appconfig::AppConfig& config) {
  const plan::Plan compiled = plan::Compile(config, std::chrono::system_clock::now());
  DryRun dry_run;
  bool all_ok = true;
  for (const auto& link : compiled.links) {
    all_ok &= RunOne(dry_run, "Links", *link, links::Worker);
  }
  for (const auto& stat : compiled.call_stats) {
    all_ok &= RunOne(dry_run, "CallStats", *stat, callStats::Worker);
  }
  return all_ok ? 0 : 1;
}

}  // namespace check

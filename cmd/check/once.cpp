#include "cmd/check/once.h"


#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "cmd/check/one_line.h"
#include "internal/entities/callStats/worker.h"
#include "internal/entities/links/worker.h"
#include "internal/plan/plan.h"
#include "internal/platform/clock/clock.h"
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
  const platform::clock::HostClock clock_;
  entities::Peers peers_{transport_, http::QueryPool(), http::DeliveryPool(), clock_};
};

// One run of one job. Returns nothing when it succeeded, else its problem
// at `line`: the cause scrubbed of the entry's secrets, as the service's
// run-failure line is (passwords in URLs are masked by the HTTP layer).
template <class Entry, class Worker>
std::optional<Problem> RunOne(DryRun& dry_run, const plan::Entry<Entry>& entry, std::uint32_t line,
                              Worker worker) {
  const plan::Scrubber& secrets = entry.scrubber();
  dry_run.transport().Scrubbing(&secrets);
  asio::awaitable<platform::Status> run = worker(entry, false, dry_run.peers(), {});
  std::string text;
  try {
    const platform::Status status = platform::engine::BlockOn(std::move(run));
    if (status) return std::nullopt;
    text = "dry run failed: " + status.error().text;
  } catch (const std::exception& e) {
    // The service reports the same end as "cron: panic running job: ...".
    text = std::string("dry run ended by a fault: ") + e.what();
  }
  return Problem{std::max<std::uint32_t>(line, 1), secrets.Scrub(OneLine(std::move(text)))};
}

std::uint32_t LineAt(const std::vector<std::uint32_t>& lines, std::size_t i) {
  return i < lines.size() ? lines[i] : 1;
}

}  // namespace

std::vector<Problem> RunOnce(const appconfig::AppConfig& config,
                             const std::vector<std::uint32_t>& link_lines,
                             const std::vector<std::uint32_t>& call_stat_lines) {
  const plan::Plan compiled = plan::Compile(config, std::chrono::system_clock::now());
  DryRun dry_run;
  std::vector<Problem> failed;
  for (std::size_t i = 0; i < compiled.links.size(); ++i) {
    if (auto p = RunOne(dry_run, *compiled.links[i], LineAt(link_lines, i), links::Worker)) {
      failed.push_back(std::move(*p));
    }
  }
  for (std::size_t i = 0; i < compiled.call_stats.size(); ++i) {
    if (auto p = RunOne(dry_run, *compiled.call_stats[i], LineAt(call_stat_lines, i),
                        callStats::Worker)) {
      failed.push_back(std::move(*p));
    }
  }
  return failed;
}

}  // namespace check

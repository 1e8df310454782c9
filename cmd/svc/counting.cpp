/*
 * Reduces URLs to origins, keeps one metrics series for each origin the plans name, and records
 * exchanges under those series as they pass through the transport. Adding a plan takes the lock
 * exclusively and lookups share it, so requests can go on looking up series around a reload. The
 * transport finds the series before sending and records after the answer, unless the request was
 * withheld.
 */
#include "cmd/svc/counting.h"

#include <chrono>
#include <unordered_set>
#include <utility>

#include "internal/platform/engine/thread_memo.h"
#include "internal/platform/http/url.h"

namespace svc {
namespace {

namespace metrics = platform::metrics;

platform::Result<std::string> ParseOrigin(std::string_view url) {
  const platform::Result<platform::http::Url> parsed = platform::http::ParseUrlWithHost(url);
  if (!parsed) return std::unexpected(parsed.error());
  return parsed->Origin();
}

}  // namespace

std::string OriginOf(std::string_view url) {
  // The runs of an entry send to the same URLs again and again.
  struct OriginTag {};
  platform::Result<std::string> origin =
      platform::engine::Memoized<OriginTag, std::string>(url, ParseOrigin);
  return origin ? std::move(*origin) : std::string();
}

Origins::Origins(metrics::Recorder& recorder, const plan::Plan& plan)
    : recorder_(recorder), other_(recorder.AddOrigin("other")) {
  Add(plan);
}

void Origins::Add(const plan::Plan& plan) {
  // Thousands of entries name the same few addresses: each is parsed once.
  std::unordered_set<std::string_view> seen;
  // Held over both the check of known_ and the insertion, so that two calls cannot register the
  // same origin twice.
  std::unique_lock lock(mu_);
  const auto add = [&](std::string_view url) {
    // Compares whole URLs by views into the plan's strings; two paths on one host both get past
    // this and meet at the known_ check below.
    if (!seen.insert(url).second) return;
    std::string origin = OriginOf(url);
    if (origin.empty() || known_.contains(origin)) return;
    metrics::Recorder::OriginSeries* series = recorder_.AddOrigin(origin);
    known_.emplace(std::move(origin), series);
  };
  const auto add_targets = [&](const std::vector<appconfig::ExportTarget>& targets) {
    for (const appconfig::ExportTarget& target : targets) add(target.Url);
  };
  for (const auto& link : plan.links) {
    add(link->record.Prometheus);
    add_targets(link->record.ExportTargets);
  }
  for (const auto& stat : plan.call_stats) {
    add(stat->record.Prometheus);
    add_targets(stat->record.ExportTargets);
  }
}

metrics::Recorder::OriginSeries* Origins::For(std::string_view url) const {
  const std::string origin = OriginOf(url);
  std::shared_lock lock(mu_);
  // An unparsable URL gives "", which Add never stores, so it ends at other_ like an origin no
  // plan names.
  const auto it = known_.find(origin);
  return it == known_.end() ? other_ : it->second;
}

asio::awaitable<platform::Result<platform::http::Response>> CountingTransport::Send(
    platform::http::Pool& pool, platform::http::Request req) {
  // Looked up first because the send moves `req` away, and its URL cannot be relied on afterwards.
  metrics::Recorder::OriginSeries* const origin = origins_.For(req.url);
  const auto sent = clock_.Steady();
  platform::Result<platform::http::Response> answer = co_await inner_.Send(pool, std::move(req));
  // Held back before it went out (no longer leading): no exchange to count.
  if (!answer && answer.error().kind == platform::Error::Kind::kWithheld) co_return answer;
  const double seconds = std::chrono::duration<double>(clock_.Steady() - sent).count();
  const int status = answer ? static_cast<int>(answer->status) : -1;
  // Pools are told apart by address: only the very object passed as `deliveries` counts as a
  // delivery.
  if (&pool == &deliveries_) {
    recorder_.DeliveryAnswered(origin, kind_, status, seconds);
  } else {
    recorder_.QueryAnswered(origin, status, seconds);
  }
  co_return answer;
}

}  // namespace svc

// The service counts its exchanges for its metrics around the transport,
// so that the query step and the delivery know nothing of metrics.
#pragma once

#include <asio/awaitable.hpp>

#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/plan/plan.h"
#include "internal/platform/clock/clock.h"
#include "internal/platform/error/result.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/pool.h"
#include "internal/platform/metrics/recorder.h"

namespace svc {

// "scheme://host:port" of `url` (the scheme's port when it names none),
// without user information; "" when `url` does not parse. Pure.
std::string OriginOf(std::string_view url);

// The origins that the plan names (its Prometheus addresses and export
// target URLs), each with its series in a Recorder, and "other" for a
// request outside them: the label stays bounded by the configurations
// loaded. Thread-safe.
class Origins {
 public:
  Origins(platform::metrics::Recorder& recorder, const plan::Plan& plan);
  // Adds the origins of a reloaded plan; those of earlier ones stay, since
  // their runs may still be in flight.
  void Add(const plan::Plan& plan);
  // The series of the origin of request URL `url`.
  platform::metrics::Recorder::OriginSeries* For(std::string_view url) const;

 private:
  platform::metrics::Recorder& recorder_;
  mutable std::shared_mutex mu_;  // guards known_
  std::unordered_map<std::string, platform::metrics::Recorder::OriginSeries*> known_;
  platform::metrics::Recorder::OriginSeries* const other_;
};

// Sends through `inner` and counts each exchange by its origin and status
// (an exchange without answer as "error"), with how long it took, in
// `recorder`: one on `deliveries` as a delivery of jobs of `kind`, any
// other as a query; how long it took is measured on `clock`. Thread-safe as
// `inner` is; `inner`, `recorder`, `origins`, `deliveries` and `clock` must
// outlive it.
class CountingTransport final : public platform::http::Transport {
 public:
  CountingTransport(platform::http::Transport& inner, platform::metrics::Recorder& recorder,
                    const Origins& origins, platform::metrics::JobKind kind,
                    const platform::http::Pool& deliveries, const platform::clock::Clock& clock)
      : inner_(inner),
        recorder_(recorder),
        origins_(origins),
        kind_(kind),
        deliveries_(deliveries),
        clock_(clock) {}

  [[nodiscard]] asio::awaitable<platform::Result<platform::http::Response>> Send(
      platform::http::Pool& pool, platform::http::Request req) override;

 private:
  platform::http::Transport& inner_;
  platform::metrics::Recorder& recorder_;
  const Origins& origins_;
  const platform::metrics::JobKind kind_;
  const platform::http::Pool& deliveries_;
  const platform::clock::Clock& clock_;
};

}  // namespace svc

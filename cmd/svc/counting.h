// The service counts its exchanges for its metrics around the transport,
// so that the query step and the delivery know nothing of metrics.
#pragma once

#include <asio/awaitable.hpp>

#include "internal/platform/error/result.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/pool.h"
#include "internal/platform/metrics/recorder.h"

namespace svc {

// Sends through `inner` and counts each exchange by its status (an
// exchange without answer as "error") in `recorder`: one on `deliveries` as
// a delivery of jobs of `kind`, any other as a query. Thread-safe as
// `inner` is; `inner`, `recorder` and `deliveries` must outlive it.
class CountingTransport final : public platform::http::Transport {
 public:
  CountingTransport(platform::http::Transport& inner, platform::metrics::Recorder& recorder,
                    platform::metrics::JobKind kind, const platform::http::Pool& deliveries)
      : inner_(inner), recorder_(recorder), kind_(kind), deliveries_(deliveries) {}

  [[nodiscard]] asio::awaitable<platform::Result<platform::http::Response>> Send(
      platform::http::Pool& pool, platform::http::Request req) override;

 private:
  platform::http::Transport& inner_;
  platform::metrics::Recorder& recorder_;
  const platform::metrics::JobKind kind_;
  const platform::http::Pool& deliveries_;
};

}  // namespace svc

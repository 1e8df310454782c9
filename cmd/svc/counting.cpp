#include "cmd/svc/counting.h"

#include <utility>

namespace svc {

asio::awaitable<platform::Result<platform::http::Response>> CountingTransport::Send(
    platform::http::Pool& pool, platform::http::Request req) {
  platform::Result<platform::http::Response> answer = co_await inner_.Send(pool, std::move(req));
  const int status = answer ? static_cast<int>(answer->status) : -1;
  if (&pool == &deliveries_) {
    recorder_.DeliveryAnswered(kind_, status);
  } else {
    recorder_.QueryAnswered(status);
  }
  co_return answer;
}

}  // namespace svc

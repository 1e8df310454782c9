/*
 * Implements the clock on the host's time and Asio's steady timer, with a cancelled wait reported
 * as a false result.
 */
#include "internal/platform/clock/clock.h"

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <system_error>

namespace platform::clock {
namespace {

class SteadyTimer final : public Timer {
 public:
  explicit SteadyTimer(const asio::any_io_executor& executor) : timer_(executor) {}
  asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration d) override {
    timer_.expires_after(d);
    std::error_code cancelled;
    // Without redirect_error, use_awaitable would throw on cancellation; here the error lands in
    // `cancelled` instead.
    co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    co_return !cancelled;
  }
  // Leaves no mark when nothing is waiting: the next Sleep sets a fresh expiry and runs in full.
  void Cancel() override { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

}  // namespace

std::chrono::system_clock::time_point HostClock::Now() const {
  return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point HostClock::Steady() const {
  return std::chrono::steady_clock::now();
}

std::unique_ptr<Timer> HostClock::NewTimer(const asio::any_io_executor& executor) const {
  return std::make_unique<SteadyTimer>(executor);
}

}  // namespace platform::clock

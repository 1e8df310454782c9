/*
 * Refuses deliveries while the leadership callback answers false, and gathers the refusals into
 * one log line per burst. RunTransport::Send attaches MaySend to a delivery request as a callback;
 * a refusal there updates the tally under its mutex and, when no reporter is under way, spawns one
 * coroutine that waits for the burst to end.
 */
#include "cmd/svc/sending.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <mutex>
#include <string>
#include <utility>

#include "internal/platform/log/log.h"

namespace svc {

// The runs ended since the last line, and whether a line is on its way.
struct SendGate::Tally {
  std::mutex mu;  // guards the members below
  std::size_t pending = 0;
  std::size_t total = 0;
  bool armed = false;
  std::chrono::steady_clock::time_point last{};

  // Waits until no run has ended for kStepDownQuiet, then writes the line.
  static asio::awaitable<void> Report(std::shared_ptr<Tally> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      std::chrono::steady_clock::time_point due;
      {
        // The lock ends before the co_await below; held across the wait, it would block MaySend.
        std::lock_guard lock(self->mu);
        // Refusals at 0 s and 4 s: the timer wakes at 10 s, finds due moved to 14 s and waits
        // again, then reports 2 runs.
        due = self->last + kStepDownQuiet;
        if (std::chrono::steady_clock::now() >= due) {
          const std::size_t n = std::exchange(self->pending, 0);
          // Cleared under the lock that takes the count, so a later refusal starts a new reporter
          // and none goes unreported.
          self->armed = false;
          platform::log::Warning("Leader election: not leading: " + std::to_string(n) +
                                 (n == 1 ? " run" : " runs") + " ended before sending");
          co_return;
        }
      }
      timer.expires_at(due);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
};

SendGate::SendGate(std::function<bool()> leading, asio::any_io_executor executor)
    : leading_(std::move(leading)), executor_(std::move(executor)),
      tally_(std::make_shared<Tally>()) {}

SendGate::~SendGate() = default;

bool SendGate::MaySend() {
  if (!leading_ || leading_()) return true;
  bool arm = false;
  {
    std::lock_guard lock(tally_->mu);
    ++tally_->pending;
    ++tally_->total;
    tally_->last = std::chrono::steady_clock::now();
    arm = !std::exchange(tally_->armed, true);
  }
  // The coroutine shares ownership of the tally, so it doesn't depend on the gate's lifetime.
  if (arm) asio::co_spawn(executor_, Tally::Report(tally_), asio::detached);
  return false;
}

std::size_t SendGate::stopped() const {
  std::lock_guard lock(tally_->mu);
  return tally_->total;
}

asio::awaitable<platform::Result<platform::http::Response>> RunTransport::Send(
    platform::http::Pool& pool, platform::http::Request req) {
  req.sender = sender_;
  if (&pool == &deliveries_ && gate_.gated()) {
    req.may_send = [gate = &gate_] { return gate->MaySend(); };
  }
  return inner_.Send(pool, std::move(req));
}

}  // namespace svc

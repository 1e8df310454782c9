// How a run of an entry sends: every request goes out under the entry's
// name, so that one entry holds at most its share of each origin's
// transfer slots (http/slot_share.h), and, with a leader election, every
// delivery asks the election right before it goes out, so that an
// instance that has lost the lead while a run was under way (a frozen VM,
// a network split) sends nothing more.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "internal/entities/peers.h"
#include "internal/platform/error/result.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/pool.h"
#include "internal/platform/stall/watch.h"

namespace svc {

// Runs that found at a delivery that this instance no longer leads end
// there, unsent. Their count is written once they stop coming: one line
// "Leader election: not leading: <n> runs ended before sending" a quiet
// spell of kStepDownQuiet after the last of them. A run in the middle of
// its queries reaches its delivery within the run deadline (10 s), so one
// step-down gives one line.
inline constexpr std::chrono::seconds kStepDownQuiet{10};

class SendGate {
 public:
  // `leading` is the leadership gate that the scheduler's admission asks
  // (null: no election, every delivery goes); the line is written from
  // `executor`'s loop. Lives as long as the process.
  SendGate(std::function<bool()> leading, asio::any_io_executor executor);
  ~SendGate();
  SendGate(const SendGate&) = delete;
  SendGate& operator=(const SendGate&) = delete;

  bool gated() const { return static_cast<bool>(leading_); }
  // Whether a delivery may go out now. When not, counts the run that asked
  // (it ends there: its request fails as withheld, and the worker returns
  // its first error) and arms the line above. Thread-safe.
  bool MaySend();
  // Runs ended so far, all step-downs together. Thread-safe.
  std::size_t stopped() const;

 private:
  struct Tally;
  const std::function<bool()> leading_;
  const asio::any_io_executor executor_;
  const std::shared_ptr<Tally> tally_;
};

// The transport of one run of the entry at `entry`: tags each request with
// the entry as its sender, and a delivery (a request on `deliveries`) with
// `gate` as its may_send when the gate has an election. `inner` and `gate`
// must outlive it.
class RunTransport final : public platform::http::Transport {
 public:
  RunTransport(platform::http::Transport& inner, const platform::http::Pool& deliveries,
               const void* entry, SendGate& gate)
      : inner_(inner), deliveries_(deliveries), sender_(reinterpret_cast<std::uintptr_t>(entry)),
        gate_(gate) {}
  // Not a coroutine of its own: the run pays no frame more per request.
  [[nodiscard]] asio::awaitable<platform::Result<platform::http::Response>> Send(
      platform::http::Pool& pool, platform::http::Request req) override;

 private:
  platform::http::Transport& inner_;
  const platform::http::Pool& deliveries_;
  const std::uint64_t sender_;
  SendGate& gate_;
};

// Runs `worker` on `entry` with `peers` seen through a RunTransport of the
// entry: the run's requests carry the entry as their sender, its
// deliveries the gate. `entry`, `peers` and `gate` must outlive the run.
template <class Entry, class Worker>
asio::awaitable<platform::Status> RunSending(const Entry& entry, bool debug,
                                             const entities::Peers& peers, SendGate& gate,
                                             const platform::stall::Watched& watched,
                                             Worker worker) {
  RunTransport transport(peers.transport, peers.deliveries, &entry, gate);
  const entities::Peers own{transport, peers.queries, peers.deliveries, peers.clock};
  co_return co_await worker(entry, debug, own, watched);
}

}  // namespace svc

// One loop's libcurl multi handle for one pool, driven by libcurl's socket
// API from that loop: sockets are watched with Asio descriptors, libcurl's
// timer is an Asio timer, and a finished transfer resumes the coroutine
// that waits for it. The multi handle's connection cache is the pool's
// share of connections on this loop: a connection is kept under the origin
// it is connected to, HTTP/2 connections are shared by concurrent
// transfers, and name lookups and TLS sessions are shared by every
// transfer of the multi.
//
// Transfers in flight are bounded per origin: a request past the bound
// waits for a slot before it takes an easy handle, so waiting runs hold no
// transfer, and a hung origin holds back only requests to itself.
//
// Where libcurl cannot be trusted with a server that ends a busy HTTP/2
// connection, each origin's connections are also kept below the number of
// requests the server lets one carry (RequestBudget): its transfers take
// turns between generations of connections, told apart by TLS options
// (GenerationTlsOptions), and a generation whose turn is over is retired
// once its transfers are.
//
// Not thread-safe: a Multi belongs to the loop whose thread made it (see
// MultiFor), and only that thread touches it.
#pragma once

#include <curl/curl.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <system_error>
#include <string>
#include <functional>
#include <unordered_map>
#include <vector>

#include "internal/platform/http/pool.h"
#include "internal/platform/http/request_budget.h"
#include "internal/platform/http/slot_share.h"

namespace platform::http {

class Multi {
 public:
  // `waits`, when given, counts the requests that wait for a slot; it must
  // outlive the multi.
  Multi(asio::any_io_executor executor, const PoolSettings& settings, SlotWaits* waits = nullptr);
  // Closes every connection. Transfers still in flight are abandoned; their
  // waiters are never resumed (only at loop shutdown).
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // A slot for one transfer of `sender` to the path of `path_key`
  // (PathKey, slot_share.h) on `origin`, held until
  // the returned guard goes. Waits, holding nothing, while the origin's
  // shares (slot_share.h) give it none: first come first served among the
  // requests their shares let through, so that one held back by its share
  // holds back nobody behind it. Refused at once when the pool's
  // max_waiting_per_origin requests already wait for the origin, or (when
  // the pool shares by path) half of them for the path (kTooMany); refused
  // once the request has waited the pool's max_slot_wait (if any), or at
  // `deadline` when that comes first (kTimedOut). A refused request may be
  // told up to kSlotSweep late.
  class Slot;
  enum class SlotRefused { kTooMany, kTimedOut };
  static constexpr std::chrono::milliseconds kSlotSweep{100};
  asio::awaitable<std::expected<Slot, SlotRefused>> AcquireSlot(
      std::string origin,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
      std::uint64_t sender = 0, std::uint64_t path_key = 0);
  // Requests waiting for a slot, all origins together.
  std::size_t Waiting() const;

  // An easy handle, reused when one is free; nullptr when libcurl is out of
  // memory. It comes with no option set but that sockets of its
  // connections are closed through the multi (see Adopt): a reused handle
  // is reset first, so the caller sets every option each time. A reset is
  // what clears libcurl's count of the retries of a request on a new
  // connection (after a refused stream, a stream above a GOAWAY's last
  // stream id, a reused connection found dead): libcurl allows five and
  // counts them per handle, not per transfer, so a handle that met five
  // over its life failed the next with "Connection died, tried 5 times
  // before giving up". Give it back with ReleaseEasy once its transfer is
  // over.
  //
  // Handles given back are kept for as many transfers as were out at once
  // in the last 30 to 60 s (at most kMaxKeptEasy, plus a few spare), so a
  // burst that comes back every second reuses its handles, and the handles
  // of a burst that is over are closed within a minute: each holds libcurl's
  // buffers.
  static constexpr std::size_t kMaxKeptEasy = 256;
  static constexpr std::size_t kSpareEasy = 8;
  static constexpr std::chrono::seconds kKeepWindow{30};
  CURL* AcquireEasy();
  void ReleaseEasy(CURL* easy,
                   std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Handles waiting for reuse.
  std::size_t FreeEasy() const { return free_easy_.size(); }

  // Takes a socket just opened for one of this multi's transfers (from the
  // open-socket callback): it stays watched by the loop from its first use
  // until libcurl closes it through the multi, instead of being registered
  // anew for every transfer on the connection. `http1`: the connection
  // will carry HTTP/1.x (see Socket::http1); a multiplexing pool's TLS
  // connections learn it from their first answer. `easy`: the transfer it
  // was opened for (in Perform), whose request budget and generation the
  // connection serves.
  void Adopt(curl_socket_t fd, bool http1, CURL* easy = nullptr);

  // Runs the configured transfer of `easy` to its end and gives its result.
  // Uses CURLOPT_PRIVATE of `easy`. `origin`: that of the slot it holds.
  // Where request budgets act (see above), an HTTPS transfer spends its
  // origin's, and Perform sets CURLOPT_SSL_OPTIONS to its generation's.
  asio::awaitable<CURLcode> Perform(CURL* easy, std::string_view origin = {});

  // libcurl before 8.6 (Debian 12's 7.88) can leave an HTTP/2 transfer
  // waiting for an event that never comes: when the transfer's own upload
  // closes a stream whose answer has already arrived, nothing wakes it
  // again, and it ends only with the next traffic on the connection or at
  // its time limit (16 hours for a delivery). So with such a libcurl
  // (libcurl_faults.h), while transfers of a multiplexing pool are in
  // flight, a watched socket that saw no event for this long is reported
  // readable, which lets libcurl look at every transfer on it; one that
  // has nothing to read gets EAGAIN. Against nginx, which answers before it
  // reads a body, every batch of transfers behind the bound per origin met
  // the fault: 200 ms made 6,000 deliveries take 10 s, and one of them
  // waited over 5 s on a loaded host. A nudge costs one read that finds
  // nothing.
  static constexpr std::chrono::milliseconds kQuietNudge{50};

  // Closes the idle connections when no transfer is in flight. Name
  // lookups and TLS sessions are kept for the connections that follow.
  void CloseIdle();
  std::size_t InFlight() const { return in_flight_; }

 private:
  struct Socket;
  struct Waiter;
  struct Origin {
    explicit Origin(const PoolSettings& settings);
    SlotShares shares;
    std::deque<std::unique_ptr<Waiter>> waiters;  // in arrival order
    // Waiters by path key, when the pool shares by path.
    std::unordered_map<std::uint64_t, std::size_t> waiting_on;
  };

  void Open();
  void Close();
  void Action(curl_socket_t s, int events);
  void Drain();
  void Arm(const std::shared_ptr<Socket>& sock);
  void ArmTimer(std::chrono::steady_clock::time_point at);
  void OnTimerFired(const std::error_code& ec);
  void ArmNudge();
  void Nudge();
  void ReleaseSlot(const std::string& origin, std::uint64_t sender, std::uint64_t path_key);
  void Unwait(Origin& o, const Waiter& w);
  void ArmSlotSweep(std::chrono::steady_clock::time_point at);
  void SweepWaiters();
  void RollKeepWindow(std::chrono::steady_clock::time_point now);
  std::size_t KeepEasy() const;  // handles kept, free and out together
  void Forget(curl_socket_t fd);
  void WatchIdle(const std::shared_ptr<Socket>& sock);
  static void Retire(Socket& sock);  // see Socket::http1
  void AwaitClose(const std::shared_ptr<Socket>& sock);  // see Socket::awaiting_close
  void StopAwaitingClose(Socket& sock);
  void ArmCloseWatch();
  void OnPeersClosing();
  void NoteProtocol(CURL* easy);
  RequestBudget* BudgetOf(std::string_view origin);
  bool Spend(CURL* easy, RequestBudget& budget);
  void Add(CURL* easy);
  void Opened(RequestBudget* budget, int generation);
  void Retirements(RequestBudget* budget);
  static int OnPrereq(void* spending, char*, char*, int, int) noexcept;
  void NoteEnded(const Socket& sock);
  void TakeEnds();
  void RetireIdle(const RequestBudget* budget, int generation);
  static int OnCloseSocket(void* self, curl_socket_t fd) noexcept;
  static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void* sockp) noexcept;
  static int OnTimer(CURLM*, long timeout_ms, void* self) noexcept;

  asio::any_io_executor executor_;
  const PoolSettings settings_;
  SlotWaits* const waits_;
  CURLM* multi_ = nullptr;
  CURLSH* share_ = nullptr;
  // libcurl's timer. libcurl moves it on almost every call, mostly further
  // out; the Asio timer is moved only when the new time is earlier than the
  // wait already armed, and a wait that fires early simply arms again.
  // Moving a timer costs a system call, so this matters at scale.
  asio::steady_timer timer_;
  std::optional<std::chrono::steady_clock::time_point> timer_due_;
  std::chrono::steady_clock::time_point timer_armed_ = std::chrono::steady_clock::time_point::max();
  bool timeout_posted_ = false;
  asio::steady_timer nudge_timer_;  // kQuietNudge; multiplexing pools only
  bool nudge_armed_ = false;
  std::vector<CURL*> free_easy_;
  std::size_t easy_out_ = 0;  // handles acquired and not yet given back
  // Most handles out at once in the window that began at keep_window_start_,
  // and in the window before it.
  std::size_t peak_out_ = 0;
  std::size_t last_peak_out_ = 0;
  std::chrono::steady_clock::time_point keep_window_start_{};
  // The sockets libcurl has told about, by descriptor. Sockets opened by
  // this multi's transfers (Adopt) stay here while their connection waits
  // in the cache; others leave when libcurl stops watching them.
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::unordered_map<std::string, Origin> origins_;
  // Request budgets (RequestBudget), where libcurl needs them (turnover_):
  // one per HTTPS origin, kept while the multi lasts, so that a budget's
  // address stays; and the budget and generation of each transfer in
  // flight that spends one, by handle.
  struct TransparentHash : std::hash<std::string_view> {
    using is_transparent = void;
  };
  const bool turnover_;
  std::unordered_map<std::string, RequestBudget, TransparentHash, std::equal_to<>> budgets_;
  struct Spending {
    Multi* multi;
    RequestBudget* budget;
    int generation;
    bool probe;
  };
  std::unordered_map<CURL*, Spending> spending_;
  // Transfers held back until their generation's connection is ready.
  std::vector<CURL*> held_;
  // Connections that ended since the last look, and whether the server
  // ended them while their generation was busy (see TakeEnds).
  struct Ended {
    RequestBudget* budget;
    int generation;
    bool busy;
  };
  std::vector<Ended> ended_;
  bool closing_ = false;  // libcurl closes every connection: none ends by the server
  // The close watch: an epoll set of its own holding the idle connections
  // that wait for the server's end alone (EPOLLRDHUP), itself watched by
  // the loop; made on first use.
  std::unique_ptr<asio::posix::stream_descriptor> close_watch_;
  bool close_watch_armed_ = false;
  std::size_t awaiting_close_ = 0;
  // Ends the waits for a slot that have lasted too long; armed only while
  // requests wait, for the earliest time one of them gives up.
  asio::steady_timer slot_timer_;
  std::chrono::steady_clock::time_point slot_timer_at_ = std::chrono::steady_clock::time_point::max();
  std::size_t in_flight_ = 0;
};

class Multi::Slot {
 public:
  Slot() = default;
  Slot(Multi* multi, std::string origin, std::uint64_t sender, std::uint64_t path_key)
      : multi_(multi), origin_(std::move(origin)), sender_(sender), path_(path_key) {}
  Slot(Slot&& other) noexcept
      : multi_(other.multi_), origin_(std::move(other.origin_)), sender_(other.sender_),
        path_(other.path_) {
    other.multi_ = nullptr;
  }
  Slot& operator=(Slot&& other) noexcept {
    if (this != &other) {
      Reset();
      multi_ = other.multi_;
      origin_ = std::move(other.origin_);
      sender_ = other.sender_;
      path_ = other.path_;
      other.multi_ = nullptr;
    }
    return *this;
  }
  ~Slot() { Reset(); }
  void Reset() {
    if (multi_ != nullptr) multi_->ReleaseSlot(origin_, sender_, path_);
    multi_ = nullptr;
  }

 private:
  Multi* multi_ = nullptr;
  std::string origin_;
  std::uint64_t sender_ = 0;
  std::uint64_t path_ = 0;
};

// The CURLOPT_SSL_OPTIONS of the connections of request-budget generation
// `generation`: options that only Schannel (Windows' TLS) acts on, and
// CURLSSLOPT_ALLOW_BEAST, which acts only on TLS 1.0 and older (never
// spoken here), so that every generation speaks the same TLS, while libcurl,
// which shares a connection only among transfers whose TLS options match,
// keeps the generations apart. Generation 0 sets none. Pure.
long GenerationTlsOptions(int generation);

// The Multi of `pool` on the loop that runs `executor`, made on first use.
// Call only from that loop's thread.
Multi& MultiFor(const asio::any_io_executor& executor, const Pool& pool);

}  // namespace platform::http

#include "internal/platform/http/multi.h"

#include <asio/async_result.hpp>
#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "internal/platform/http/global_init.h"
#include "internal/platform/http/libcurl_faults.h"

namespace platform::http {
namespace {

// A completion waiting for an event of the loop: the end of a transfer or a
// free slot. Type-erased so that any coroutine's handler can be parked.
template <class Signature>
struct Parked;

template <class... Args>
struct Parked<void(Args...)> {
  virtual ~Parked() = default;
  // Resumes the waiter through its own executor, never inline: the caller
  // may be inside libcurl.
  virtual void Resume(Args... args) = 0;
};

template <class Handler, class... Args>
struct ParkedHandler final : Parked<void(Args...)> {
  explicit ParkedHandler(Handler h) : handler(std::move(h)) {}
  void Resume(Args... args) override {
    auto ex = asio::get_associated_executor(handler);
    asio::post(ex, [h = std::move(handler), ... args = std::move(args)]() mutable {
      std::move(h)(std::move(args)...);
    });
  }
  Handler handler;
};

using TransferDone = Parked<void(CURLcode)>;

// Whether the peer has closed its end of TCP socket `fd` (a FIN came).
bool PeerClosed(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  return info.tcpi_state != TCP_ESTABLISHED;
}

}  // namespace

struct Multi::Socket {
  Socket(const asio::any_io_executor& ex, curl_socket_t fd) : descriptor(ex, fd), fd(fd) {}
  asio::posix::stream_descriptor descriptor;
  curl_socket_t fd;
  int wanted = 0;  // CURL_POLL_IN / OUT / INOUT; 0 while libcurl does not watch it
  bool reading = false;
  bool writing = false;
  bool adopted = false;  // opened by a transfer of this multi, closed through it
  bool closed = false;   // gone: its waits end without acting
  bool quiet = true;     // no event since the last nudge round
  // An HTTP/1.x connection: a server sends nothing on it while it is idle
  // but the end (a TLS close_notify, a 408, a FIN), so it is retired at the
  // first byte that comes while it is idle. Any other adopted connection is
  // retired once the server has closed its end. libcurl (7.88) takes a
  // closed connection with bytes still unread for alive, reuses it, and
  // fails the request with a send error: the server closed it after its own
  // idle limit, which may be shorter than the pool's.
  bool http1 = false;
  // An idle HTTP/2 connection with bytes the server sent that libcurl has
  // not read (libcurl 8.14 leaves a frame or two behind after a transfer):
  // its readiness to read would end every wait at once, so it waits for
  // the server's end alone, in the close watch (see AwaitClose). The next
  // transfer on it reads the bytes.
  bool awaiting_close = false;
  bool retired = false;  // shut here (Retire): libcurl closes it, not the server
  // The request budget and generation the connection serves (Multi::
  // turnover_), and whether its generation's turn ended with it idle
  // (RetireIdle) or busy, to be retired once idle.
  RequestBudget* budget = nullptr;
  int generation = 0;
  bool turn_over = false;
  bool retire_when_idle = false;
};

struct Multi::Waiter {
  std::unique_ptr<Parked<void(bool)>> parked;  // resumed with true when it has its slot
  std::chrono::steady_clock::time_point give_up;
  std::uint64_t sender = 0;
  std::uint64_t path = 0;  // its key
};

Multi::Origin::Origin(const PoolSettings& settings) : shares(LimitsOf(settings)) {}

Multi::Multi(asio::any_io_executor executor, const PoolSettings& settings, SlotWaits* waits)
    : executor_(std::move(executor)), settings_(settings), waits_(waits), timer_(executor_),
      nudge_timer_(executor_),
      turnover_(settings.multiplex && RunningLibcurlFaults().mishandles_ended_busy_connection),
      slot_timer_(executor_) {
  Open();
}

Multi::~Multi() {
  Close();
  close_watch_.reset();  // closes its epoll descriptor
  if (share_ != nullptr) curl_share_cleanup(share_);
}

void Multi::Open() {
  GlobalInit();
  multi_ = curl_multi_init();
  if (share_ == nullptr) share_ = curl_share_init();
  if (share_ != nullptr) {
    // Only this loop's thread uses the share (a Multi belongs to one loop),
    // so it needs no lock functions. It outlives the connections: a new
    // connection to an origin resumes the TLS session of an earlier one
    // (an abbreviated handshake), also after CloseIdle.
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  if (multi_ == nullptr) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(settings_.max_idle_total));
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING,
                    settings_.multiplex ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
}

void Multi::Close() {
  if (multi_ != nullptr) {
    // Closing the connections still tells the socket callback; by then
    // nothing may be watched any more.
    closing_ = true;
    curl_multi_cleanup(multi_);
    closing_ = false;
    multi_ = nullptr;
  }
  // Spare handles go too: each names this multi in its close-socket
  // callback and holds buffers.
  for (CURL* easy : free_easy_) curl_easy_cleanup(easy);
  free_easy_.clear();
  // libcurl closed every connection above; anything left was never ours.
  for (auto& sock : sockets_) {
    if (sock == nullptr) continue;
    StopAwaitingClose(*sock);
    sock->closed = true;
    std::error_code ignored;
    sock->descriptor.cancel(ignored);
    sock->descriptor.release();
  }
  sockets_.clear();
  spending_.clear();
  held_.clear();  // abandoned with the multi, as transfers in flight are
  ended_.clear();
  for (auto& [origin, budget] : budgets_) budget.ConnectionsClosed();
  timer_.cancel();
  nudge_timer_.cancel();
  nudge_armed_ = false;
  timer_due_.reset();
  timer_armed_ = std::chrono::steady_clock::time_point::max();
}

asio::awaitable<std::expected<Multi::Slot, Multi::SlotRefused>> Multi::AcquireSlot(
    std::string origin, std::optional<std::chrono::steady_clock::time_point> deadline,
    std::uint64_t sender, std::uint64_t path) {
  Origin& o = origins_.try_emplace(origin, settings_).first->second;
  // No waiter could take a free slot (ReleaseSlot gives each one as it
  // frees), so one that the shares allow is this request's at once.
  if (o.shares.MayTake(sender, path)) {
    o.shares.Take(sender, path);
    co_return Slot(this, std::move(origin), sender, path);
  }
  if (o.waiters.size() >= settings_.max_waiting_per_origin) co_return std::unexpected(SlotRefused::kTooMany);
  const bool by_path = o.shares.limits().per_path != 0;
  if (by_path) {
    const auto it = o.waiting_on.find(path);
    if (it != o.waiting_on.end() && it->second >= settings_.max_waiting_per_origin / 2) {
      co_return std::unexpected(SlotRefused::kTooMany);
    }
  }
  auto give_up = std::chrono::steady_clock::time_point::max();
  if (settings_.max_slot_wait.count() > 0) {
    give_up = std::chrono::steady_clock::now() + settings_.max_slot_wait;
  }
  if (deadline) give_up = std::min(give_up, *deadline);
  if (by_path) ++o.waiting_on[path];
  if (waits_ != nullptr) {
    waits_->waited.fetch_add(1, std::memory_order_relaxed);
    waits_->waiting.fetch_add(1, std::memory_order_relaxed);
  }
  // ReleaseSlot takes the slot for a waiter before resuming it with true.
  const bool granted = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool)>(
      [this, &o, give_up, sender, path](auto handler) {
        auto waiter = std::make_unique<Waiter>();
        waiter->parked = std::make_unique<ParkedHandler<decltype(handler), bool>>(std::move(handler));
        waiter->give_up = give_up;
        waiter->sender = sender;
        waiter->path = path;
        o.waiters.push_back(std::move(waiter));
        ArmSlotSweep(give_up);
      },
      asio::use_awaitable);
  if (waits_ != nullptr) waits_->waiting.fetch_sub(1, std::memory_order_relaxed);
  if (!granted) co_return std::unexpected(SlotRefused::kTimedOut);
  co_return Slot(this, std::move(origin), sender, path);
}

void Multi::Unwait(Origin& o, const Waiter& w) {
  if (o.shares.limits().per_path == 0) return;
  if (auto it = o.waiting_on.find(w.path); it != o.waiting_on.end() && --it->second == 0) {
    o.waiting_on.erase(it);
  }
}

void Multi::ReleaseSlot(const std::string& origin, std::uint64_t sender, std::uint64_t path) {
  auto it = origins_.find(origin);
  if (it == origins_.end()) return;
  Origin& o = it->second;
  o.shares.Give(sender, path);
  // The freed slot goes to the first waiter its shares let through; the
  // ones they hold back keep their place for when theirs frees.
  for (auto w = o.waiters.begin(); w != o.waiters.end() && o.shares.in_flight() < o.shares.limits().slots;) {
    if (!o.shares.MayTake((*w)->sender, (*w)->path)) {
      ++w;
      continue;
    }
    std::unique_ptr<Waiter> next = std::move(*w);
    w = o.waiters.erase(w);
    o.shares.Take(next->sender, next->path);
    Unwait(o, *next);
    next->parked->Resume(true);
  }
  if (o.shares.in_flight() == 0 && o.waiters.empty()) origins_.erase(it);
}

std::size_t Multi::Waiting() const {
  std::size_t n = 0;
  for (const auto& [name, o] : origins_) n += o.waiters.size();
  return n;
}

void Multi::ArmSlotSweep(std::chrono::steady_clock::time_point at) {
  // Waits given up within kSlotSweep of each other end in one sweep, and
  // the timer moves only for a wait that ends well before the armed one.
  if (at == std::chrono::steady_clock::time_point::max()) return;  // waits for good
  if (at + kSlotSweep > slot_timer_at_) return;
  slot_timer_at_ = at + kSlotSweep;
  slot_timer_.expires_at(slot_timer_at_);  // a wait armed before ends as cancelled
  slot_timer_.async_wait([this](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    slot_timer_at_ = std::chrono::steady_clock::time_point::max();
    SweepWaiters();
  });
}

void Multi::SweepWaiters() {
  const auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  for (auto& [name, o] : origins_) {
    std::erase_if(o.waiters, [&](std::unique_ptr<Waiter>& w) {
      if (w->give_up > now) {
        next = std::min(next, w->give_up);
        return false;
      }
      Unwait(o, *w);
      w->parked->Resume(false);
      return true;
    });
  }
  if (next != std::chrono::steady_clock::time_point::max()) ArmSlotSweep(next);
}

CURL* Multi::AcquireEasy() {
  CURL* easy = nullptr;
  if (!free_easy_.empty()) {
    easy = free_easy_.back();
    free_easy_.pop_back();
    curl_easy_reset(easy);  // half a microsecond, options set again included
  } else {
    easy = curl_easy_init();
    if (easy == nullptr) return nullptr;
  }
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::OnCloseSocket);
  curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
  peak_out_ = std::max(peak_out_, ++easy_out_);
  return easy;
}

void Multi::ReleaseEasy(CURL* easy, std::chrono::steady_clock::time_point now) {
  if (easy == nullptr) return;
  --easy_out_;
  RollKeepWindow(now);
  // A handle waiting for reuse is in no share; Perform gives it this one.
  curl_easy_setopt(easy, CURLOPT_SHARE, nullptr);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
  if (free_easy_.size() + easy_out_ < KeepEasy()) {
    free_easy_.push_back(easy);
  } else {
    curl_easy_cleanup(easy);
  }
}

void Multi::RollKeepWindow(std::chrono::steady_clock::time_point now) {
  if (now - keep_window_start_ < kKeepWindow) return;
  last_peak_out_ = peak_out_;
  peak_out_ = easy_out_;
  keep_window_start_ = now;
  const std::size_t keep = KeepEasy();
  while (!free_easy_.empty() && free_easy_.size() + easy_out_ > keep) {
    curl_easy_cleanup(free_easy_.back());
    free_easy_.pop_back();
  }
}

std::size_t Multi::KeepEasy() const {
  return std::min(std::max(peak_out_, last_peak_out_), kMaxKeptEasy) + kSpareEasy;
}

long GenerationTlsOptions(int generation) {
  // Options that only Schannel acts on, and one that acts only on TLS 1.0
  // and older, which transfers never speak (CURLOPT_SSLVERSION): one bit
  // of the generation each.
  constexpr long kBits[] = {CURLSSLOPT_NO_REVOKE, CURLSSLOPT_REVOKE_BEST_EFFORT, CURLSSLOPT_AUTO_CLIENT_CERT,
                            CURLSSLOPT_ALLOW_BEAST};
  static_assert(RequestBudget::kGenerations <= 1 << std::size(kBits));
  long options = 0;
  for (std::size_t bit = 0; bit < std::size(kBits); ++bit) {
    if ((generation >> bit & 1) != 0) options |= kBits[bit];
  }
  return options;
}

RequestBudget* Multi::BudgetOf(std::string_view origin) {
  // Only TLS lets a connection of the pool speak HTTP/2 (ALPN).
  if (!turnover_ || !origin.starts_with("https:")) return nullptr;
  try {
    auto it = budgets_.find(origin);
    if (it == budgets_.end()) it = budgets_.emplace(std::string(origin), RequestBudget{}).first;
    return &it->second;
  } catch (...) {
    return nullptr;  // out of memory: the origin goes without
  }
}

bool Multi::Spend(CURL* easy, RequestBudget& budget) {
  try {
    spending_.reserve(spending_.size() + 1);  // nothing below throws then
  } catch (...) {
    return false;  // out of memory: the transfer goes on whatever connection libcurl picks
  }
  const RequestBudget::Start start = budget.Started();
  Retirements(&budget);
  Spending& s = spending_[easy] = Spending{this, &budget, start.generation, start.probe};
  curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, GenerationTlsOptions(start.generation));
  if (start.probe) {
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &Multi::OnPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &s);
  }
  return start.held;
}

int Multi::OnPrereq(void* spending, char*, char*, int, int) noexcept {
  // The probe's connection is ready, and libcurl is about to send on it:
  // the transfers held for it may go, once libcurl has returned.
  const Spending& s = *static_cast<const Spending*>(spending);
  try {
    asio::post(s.multi->executor_, [m = s.multi, budget = s.budget, g = s.generation] { m->Opened(budget, g); });
  } catch (...) {
    // Out of memory: the held transfers go when the probe is over.
  }
  return CURL_PREREQFUNC_OK;
}

void Multi::Retirements(RequestBudget* budget) {
  const unsigned retire = budget->TakeRetirements();
  for (int g = 0; g < RequestBudget::kGenerations; ++g) {
    if ((retire >> g & 1) != 0) RetireIdle(budget, g);
  }
}

void Multi::Opened(RequestBudget* budget, int generation) {
  if (multi_ == nullptr) return;  // closed meanwhile
  budget->Opened(generation);
  Retirements(budget);
  // The held transfers of the generation move to the end, in their order,
  // and go (Add does not touch held_).
  const auto go = std::stable_partition(held_.begin(), held_.end(), [&](CURL* easy) {
    const auto s = spending_.find(easy);
    return s != spending_.end() && (s->second.budget != budget || s->second.generation != generation);
  });
  for (auto it = go; it != held_.end(); ++it) Add(*it);
  held_.erase(go, held_.end());
}

asio::awaitable<CURLcode> Multi::Perform(CURL* easy, std::string_view origin) {
  if (multi_ == nullptr) Open();
  if (multi_ == nullptr) co_return CURLE_OUT_OF_MEMORY;
  curl_easy_setopt(easy, CURLOPT_SHARE, share_);
  RequestBudget* budget = BudgetOf(origin);
  const bool held = budget != nullptr && Spend(easy, *budget);
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(CURLcode)>(
      [this, easy, held](auto handler) {
        auto* done = new ParkedHandler<decltype(handler), CURLcode>(std::move(handler));
        curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<TransferDone*>(done));
        ++in_flight_;
        if (held) {
          try {
            held_.push_back(easy);
            return;
          } catch (...) {
            // Out of memory: it goes now, on a connection of its own.
          }
        }
        Add(easy);
        // libcurl asks for a timeout of 0 through OnTimer to get the
        // transfer going; nothing more to do here.
      },
      asio::use_awaitable);
}

void Multi::Add(CURL* easy) {
  if (curl_multi_add_handle(multi_, easy) == CURLM_OK) {
    ArmNudge();
    return;
  }
  --in_flight_;
  if (auto s = spending_.find(easy); s != spending_.end()) {
    const Spending spent = s->second;
    spending_.erase(s);
    if (spent.probe) Opened(spent.budget, spent.generation);
    spent.budget->Done(spent.generation, false);
    Retirements(spent.budget);
  }
  void* priv = nullptr;
  curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
  if (auto* done = static_cast<TransferDone*>(priv)) {
    done->Resume(CURLE_OUT_OF_MEMORY);
    delete done;
  }
}

void Multi::CloseIdle() {
  if (in_flight_ != 0) return;
  Close();
}

void Multi::Action(curl_socket_t s, int events) {
  if (multi_ == nullptr) return;
  int running = 0;
  curl_multi_socket_action(multi_, s, events, &running);
  Drain();
  if (!ended_.empty()) TakeEnds();
}

void Multi::Drain() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    const CURLcode rc = msg->data.result;  // msg is gone after the removal
    void* priv = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, &priv);
    // A multiplexing pool's TLS connection carries HTTP/1.1 where ALPN
    // chose it; the transfer is over, so its connection is idle now.
    if (settings_.multiplex && rc == CURLE_OK) NoteProtocol(easy);
    if (auto s = spending_.find(easy); s != spending_.end()) {
      const Spending spent = s->second;
      spending_.erase(s);
      // Answered: a status came, even where the stream then failed (an
      // answer before the body; see closed_stream.h).
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (spent.probe) Opened(spent.budget, spent.generation);  // if its connection never was
      spent.budget->Done(spent.generation, status != 0);
      Retirements(spent.budget);
    }
    curl_multi_remove_handle(multi_, easy);
    --in_flight_;
    auto* done = static_cast<TransferDone*>(priv);
    if (done != nullptr) {
      done->Resume(rc);
      delete done;
    }
  }
}

void Multi::Arm(const std::shared_ptr<Socket>& sock) {
  // A wait may outlive the interest that started it: a socket that libcurl
  // stopped watching keeps its read wait while its connection is idle, and
  // the wait serves the next transfer on it.
  auto on_ready = [this, sock](int flag, bool Socket::*pending) {
    return [this, sock, flag, pending](const std::error_code& ec) {
      sock.get()->*pending = false;
      if (sock->closed || ec == asio::error::operation_aborted) return;
      if (sock->wanted == 0 && flag == CURL_CSELECT_IN && sock->adopted) {
        // Idle: the server has begun to close it, or (HTTP/2) sent a frame
        // of its own, a PING, the reset of an answered stream, or left one
        // that libcurl did not read. Those stay for the next transfer.
        if (sock->http1 || PeerClosed(sock->fd)) {
          Retire(*sock);
        } else {
          AwaitClose(sock);
        }
        return;
      }
      if ((sock->wanted & (flag == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT)) == 0) return;
      sock->quiet = false;
      Action(sock->fd, ec ? CURL_CSELECT_ERR : flag);
      if (!sock->closed) Arm(sock);
    };
  };
  if ((sock->wanted & CURL_POLL_IN) && !sock->reading) {
    sock->reading = true;
    sock->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                on_ready(CURL_CSELECT_IN, &Socket::reading));
  }
  if ((sock->wanted & CURL_POLL_OUT) && !sock->writing) {
    sock->writing = true;
    sock->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                on_ready(CURL_CSELECT_OUT, &Socket::writing));
  }
}

void Multi::Adopt(curl_socket_t fd, bool http1, CURL* easy) {
  if (fd < 0) return;
  try {
    const auto at = static_cast<std::size_t>(fd);
    if (sockets_.size() <= at) sockets_.resize(at + 1);
    if (sockets_[at] != nullptr) Forget(fd);  // a stale entry: the number was reused
    sockets_[at] = std::make_shared<Socket>(executor_, fd);
    sockets_[at]->adopted = true;
    sockets_[at]->http1 = http1;
    if (const auto s = spending_.find(easy); s != spending_.end() && !http1) {
      sockets_[at]->budget = s->second.budget;
      sockets_[at]->generation = s->second.generation;
    }
  } catch (...) {
    // Not adopted: the socket is watched per transfer instead.
  }
}

void Multi::WatchIdle(const std::shared_ptr<Socket>& sock) {
  if (sock->reading || sock->closed) return;
  // Arm with interest in nothing: the wait ends in Retire, unless a
  // transfer takes the connection first and so wants to read.
  const int wanted = sock->wanted;
  sock->wanted = CURL_POLL_IN;
  Arm(sock);
  sock->wanted = wanted;
}

void Multi::AwaitClose(const std::shared_ptr<Socket>& sock) {
  if (sock->awaiting_close || sock->closed) return;
  if (close_watch_ == nullptr) {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep >= 0) {
      try {
        close_watch_ = std::make_unique<asio::posix::stream_descriptor>(executor_, ep);
      } catch (...) {
        ::close(ep);
      }
    }
  }
  epoll_event ev{};
  ev.events = EPOLLRDHUP;  // EPOLLHUP and EPOLLERR come as well
  ev.data.fd = sock->fd;
  if (close_watch_ == nullptr ||
      ::epoll_ctl(close_watch_->native_handle(), EPOLL_CTL_ADD, sock->fd, &ev) != 0) {
    // Not watched, so its end would go unseen: it is not reused.
    Retire(*sock);
    return;
  }
  sock->awaiting_close = true;
  ++awaiting_close_;
  ArmCloseWatch();
}

void Multi::StopAwaitingClose(Socket& sock) {
  if (!sock.awaiting_close) return;
  sock.awaiting_close = false;
  --awaiting_close_;
  if (close_watch_ != nullptr) {
    ::epoll_ctl(close_watch_->native_handle(), EPOLL_CTL_DEL, sock.fd, nullptr);
  }
}

void Multi::ArmCloseWatch() {
  if (close_watch_ == nullptr || close_watch_armed_ || awaiting_close_ == 0) return;
  close_watch_armed_ = true;
  close_watch_->async_wait(asio::posix::descriptor_base::wait_read, [this](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // the multi is going
    close_watch_armed_ = false;
    OnPeersClosing();
    ArmCloseWatch();
  });
}

void Multi::OnPeersClosing() {
  epoll_event events[64];
  const int n = ::epoll_wait(close_watch_->native_handle(), events, 64, 0);
  for (int i = 0; i < n; ++i) {
    const auto at = static_cast<std::size_t>(events[i].data.fd);
    std::shared_ptr<Socket> sock = at < sockets_.size() ? sockets_[at] : nullptr;
    if (sock == nullptr || !sock->awaiting_close) {
      ::epoll_ctl(close_watch_->native_handle(), EPOLL_CTL_DEL, events[i].data.fd, nullptr);
      continue;
    }
    StopAwaitingClose(*sock);
    if (sock->wanted == 0 && !sock->closed) Retire(*sock);
  }
}

void Multi::Retire(Socket& sock) {
  // Eat what the server sent and shut the socket, so that libcurl's check
  // before reuse finds it closed and closes it for good.
  sock.retired = true;
  char buf[512];
  for (int i = 0; i < 64; ++i) {
    const ssize_t n = ::recv(sock.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
  }
  ::shutdown(sock.fd, SHUT_RDWR);
}

void Multi::NoteProtocol(CURL* easy) {
  long version = 0;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK) return;
  if (version != CURL_HTTP_VERSION_1_0 && version != CURL_HTTP_VERSION_1_1) return;
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd < 0) return;
  const auto at = static_cast<std::size_t>(fd);
  if (at < sockets_.size() && sockets_[at] != nullptr && sockets_[at]->adopted) {
    sockets_[at]->http1 = true;
    if (sockets_[at]->wanted == 0) WatchIdle(sockets_[at]);
  }
}

void Multi::RetireIdle(const RequestBudget* budget, int generation) {
  for (const auto& sock : sockets_) {
    if (sock == nullptr || sock->closed || sock->budget != budget || sock->generation != generation) continue;
    if (sock->wanted != 0) {
      sock->retire_when_idle = true;  // libcurl has yet to let go of it
      continue;
    }
    StopAwaitingClose(*sock);
    Retire(*sock);
    sock->turn_over = true;
  }
}

void Multi::NoteEnded(const Socket& sock) {
  if (sock.budget == nullptr || sock.turn_over || closing_) return;
  try {
    ended_.push_back(Ended{sock.budget, sock.generation,
                           !sock.retired && sock.budget->InFlight(sock.generation) > 0});
  } catch (...) {
    // Out of memory: the end goes unseen.
  }
}

void Multi::TakeEnds() {
  // The answers that came in with the ends are counted by now (Drain).
  std::vector<Ended> ended;
  ended.swap(ended_);
  for (const Ended& e : ended) e.budget->ConnectionEnded(e.generation, e.busy);
}

void Multi::Forget(curl_socket_t fd) {
  const auto at = static_cast<std::size_t>(fd);
  if (fd < 0 || at >= sockets_.size() || sockets_[at] == nullptr) return;
  std::shared_ptr<Socket> sock = std::move(sockets_[at]);
  StopAwaitingClose(*sock);  // the descriptor stays open
  sock->closed = true;
  sock->wanted = 0;
  std::error_code ignored;
  sock->descriptor.cancel(ignored);
  sock->descriptor.release();  // the caller closes the descriptor, if anyone
}

int Multi::OnCloseSocket(void* self, curl_socket_t fd) noexcept {
  auto* m = static_cast<Multi*>(self);
  const auto at = static_cast<std::size_t>(fd);
  if (fd >= 0 && at < m->sockets_.size() && m->sockets_[at] != nullptr) {
    std::shared_ptr<Socket> sock = std::move(m->sockets_[at]);
    m->NoteEnded(*sock);
    m->StopAwaitingClose(*sock);
    sock->closed = true;
    sock->wanted = 0;
    std::error_code ignored;
    sock->descriptor.close(ignored);  // ends its waits; the kernel drops it from epoll
    return 0;
  }
  return ::close(fd);
}

int Multi::OnSocket(CURL*, curl_socket_t s, int what, void* self, void*) noexcept {
  auto* m = static_cast<Multi*>(self);
  try {
    const auto at = static_cast<std::size_t>(s);
    if (s < 0) return -1;
    std::shared_ptr<Socket>* slot = at < m->sockets_.size() ? &m->sockets_[at] : nullptr;
    if (what == CURL_POLL_REMOVE) {
      if (slot == nullptr || *slot == nullptr) return 0;
      if ((*slot)->adopted) {
        (*slot)->wanted = 0;  // stays registered while its connection is idle
        if ((*slot)->retire_when_idle) {
          (*slot)->retire_when_idle = false;
          Retire(**slot);
          (*slot)->turn_over = true;
          return 0;
        }
        m->WatchIdle(*slot);
      } else {
        m->Forget(s);  // not ours: libcurl may close it behind our back
      }
      return 0;
    }
    if (slot == nullptr || *slot == nullptr) {
      if (m->sockets_.size() <= at) m->sockets_.resize(at + 1);
      slot = &m->sockets_[at];
      *slot = std::make_shared<Socket>(m->executor_, s);
    }
    (*slot)->wanted = what;
    m->StopAwaitingClose(**slot);  // the transfer reads what waits
    m->Arm(*slot);
    return 0;
  } catch (...) {
    // Out of memory or the descriptor cannot be watched: libcurl fails the
    // transfers on this socket.
    return -1;
  }
}

int Multi::OnTimer(CURLM*, long timeout_ms, void* self) noexcept {
  auto* m = static_cast<Multi*>(self);
  try {
    if (timeout_ms < 0) {
      // An armed wait may still fire; it then finds nothing due.
      m->timer_due_.reset();
      return 0;
    }
    if (timeout_ms == 0) {
      // "As soon as possible": not from inside libcurl, and without a timer.
      m->timer_due_.reset();
      if (!m->timeout_posted_) {
        m->timeout_posted_ = true;
        asio::post(m->executor_, [m] {
          m->timeout_posted_ = false;
          m->Action(CURL_SOCKET_TIMEOUT, 0);
        });
      }
      return 0;
    }
    const auto at = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    m->timer_due_ = at;
    if (at < m->timer_armed_) m->ArmTimer(at);
    return 0;
  } catch (...) {
    return -1;
  }
}

void Multi::ArmNudge() {
  if (!settings_.multiplex || nudge_armed_ || in_flight_ == 0) return;
  if (!RunningLibcurlFaults().misses_end_of_answered_upload) return;
  nudge_armed_ = true;
  nudge_timer_.expires_after(kQuietNudge);
  nudge_timer_.async_wait([this](const std::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // Close() reset the flag
    nudge_armed_ = false;
    Nudge();
    ArmNudge();
  });
}

void Multi::Nudge() {
  if (multi_ == nullptr) return;
  // Action may change sockets_: pick the quiet ones first.
  std::vector<curl_socket_t> quiet;
  for (const auto& sock : sockets_) {
    if (sock == nullptr || sock->closed) continue;
    // The fault is HTTP/2's: a cleartext connection of the pool, or one
    // that ALPN made HTTP/1.1, carries one transfer at a time.
    if (sock->http1) continue;
    if (sock->quiet && (sock->wanted & CURL_POLL_IN) != 0) quiet.push_back(sock->fd);
    sock->quiet = true;
  }
  for (curl_socket_t fd : quiet) Action(fd, CURL_CSELECT_IN);
}

void Multi::ArmTimer(std::chrono::steady_clock::time_point at) {
  timer_armed_ = at;
  timer_.expires_at(at);  // a wait armed before ends as cancelled
  timer_.async_wait([this](const std::error_code& ec) { OnTimerFired(ec); });
}

void Multi::OnTimerFired(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) return;  // an earlier wait took its place
  timer_armed_ = std::chrono::steady_clock::time_point::max();
  if (!timer_due_) return;
  if (std::chrono::steady_clock::now() < *timer_due_) {
    ArmTimer(*timer_due_);
    return;
  }
  timer_due_.reset();
  Action(CURL_SOCKET_TIMEOUT, 0);
}

namespace {

// The multis of one loop, one per pool, as a service of the loop's context
// so that each loop has its own and finds it without a lock.
class MultiService : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit MultiService(asio::execution_context& ctx) : service(ctx) {}
  Multi& For(const asio::any_io_executor& executor, const Pool& pool) {
    auto it = multis_.find(pool.id());
    if (it == multis_.end()) {
      it = multis_.emplace(pool.id(), std::make_unique<Multi>(executor, pool.settings(), &pool.slot_waits()))
               .first;
    }
    return *it->second;
  }

 private:
  void shutdown() override { multis_.clear(); }
  std::map<std::uint64_t, std::unique_ptr<Multi>> multis_;
};

asio::execution_context::id MultiService::id;

}  // namespace

Multi& MultiFor(const asio::any_io_executor& executor, const Pool& pool) {
  asio::execution_context& ctx = asio::query(executor, asio::execution::context);
  return asio::use_service<MultiService>(ctx).For(executor, pool);
}

}  // namespace platform::http

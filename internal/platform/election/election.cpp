#include "internal/platform/election/election.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <optional>
#include <utility>

#include "internal/platform/election/gateway.h"
#include "internal/platform/engine/engine.h"
#include "internal/platform/http/client.h"
#include "internal/platform/log/log.h"

namespace platform::election {
namespace {

using std::chrono::milliseconds;

// Retries after a failed exchange start here and double up to the cap, so
// that etcd's return is noticed within a second.
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMostBackoff{1000};
// The gateway's replies are a few hundred bytes.
constexpr std::size_t kMaxReplyBytes = 64 * 1024;

// Each exchange must end well before the fence: a keep-alive that hangs
// would otherwise use up the leader's margin on one endpoint.
milliseconds RequestTimeout(std::chrono::seconds ttl) {
  return std::clamp<milliseconds>(std::chrono::duration_cast<milliseconds>(ttl) / 6,
                                  milliseconds(500), milliseconds(2000));
}

}  // namespace

http::PoolSettings PoolSettings() {
  return http::PoolSettings{
      .http_version = CURL_HTTP_VERSION_1_1,
      .multiplex = false,
      .max_idle_age = std::chrono::seconds(90),
      .max_idle_total = 8,
      .max_in_flight_per_origin = 4,
  };
}

bool Fresh(Steady::time_point renewed, Steady::time_point now, std::chrono::seconds ttl) {
  return now - renewed < std::chrono::duration_cast<Steady::duration>(ttl) / 2;
}

std::chrono::milliseconds UntilPoll(std::chrono::system_clock::time_point now) {
  constexpr milliseconds kSecond{1000};
  constexpr milliseconds kShortest{100};
  const auto into = std::chrono::duration_cast<milliseconds>(
      now - std::chrono::floor<std::chrono::seconds>(now));
  milliseconds wait = (kSecond - kPollAhead - into + kSecond) % kSecond;
  if (wait < kShortest) wait += kSecond;
  return wait;
}

std::string InstanceValue() {
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return std::string(host) + " " + std::to_string(::getpid());
}

struct Election::State {
  State(Settings s, const clock::Clock& c, http::Transport& t, http::Pool& p, Observer* o)
      : settings(std::move(s)), clock(c), transport(t), pool(p), observer(o) {}

  const Settings settings;
  const clock::Clock& clock;
  http::Transport& transport;
  http::Pool& pool;
  Observer* const observer;

  // Read by MayLead from any thread; written on the loop.
  std::atomic<bool> leading{false};
  std::atomic<Steady::rep> renewed{0};  // when the last good keep-alive was sent
  std::atomic<bool> resigned{false};
  std::atomic<bool> started{false};
  asio::any_io_executor executor;  // set by Start before the loop sees the state

  // The members below are touched only on the loop.
  std::unique_ptr<clock::Timer> timer;
  std::size_t endpoint = 0;
  std::int64_t lease = 0;              // the lease this instance holds or tries with
  Steady::time_point granted_at{};     // when `lease` was asked for
  bool stepped_down = false;           // leading, but the fence has cut in
  bool shown_leading = false;          // what the observer was last told
  std::optional<std::string> shown_holder;  // the holder last reported
  std::optional<Steady::time_point> last_warning;
  milliseconds backoff = kFirstBackoff;

  Steady::time_point Renewed() const { return Steady::time_point(Steady::duration(renewed.load())); }
  void SetRenewed(Steady::time_point at) { renewed.store(at.time_since_epoch().count()); }

  void Show(bool lead) {
    if (lead == shown_leading) return;
    shown_leading = lead;
    if (observer != nullptr) observer->Leading(lead);
  }

  // One exchange with the current endpoint; moves on to the next one when
  // no answer comes or etcd answers with a server error.
  asio::awaitable<Result<std::string>> Call(std::string_view path, std::string body,
                                            milliseconds timeout) {
    http::Request req;
    req.method = "POST";
    req.url = settings.endpoints[endpoint % settings.endpoints.size()] + std::string(path);
    req.headers = {{"Content-Type", "application/json"}};
    req.body = std::move(body);
    req.timeout = timeout;
    req.max_body = kMaxReplyBytes;
    Result<http::Response> answer = co_await transport.Send(pool, std::move(req));
    if (!answer) {
      endpoint = (endpoint + 1) % settings.endpoints.size();
      co_return std::unexpected(answer.error());
    }
    if (!answer->body_error.empty() || answer->status >= 500 || answer->status == 0) {
      const std::string url = settings.endpoints[endpoint % settings.endpoints.size()];
      endpoint = (endpoint + 1) % settings.endpoints.size();
      const std::string cause =
          !answer->body_error.empty() ? answer->body_error : answer->status_text;
      co_return Fail(http::ErrorFrame("POST", url + std::string(path), cause));
    }
    co_return std::move(answer->body);
  }

  asio::awaitable<Result<std::string>> Call(std::string_view path, std::string body) {
    co_return co_await Call(path, std::move(body), RequestTimeout(settings.ttl));
  }

  // A failed step: counted, reported at most every kWarnEvery, retried
  // after the backoff.
  milliseconds Failed(const std::string& cause) {
    if (observer != nullptr) observer->Error();
    const Steady::time_point now = clock.Steady();
    if (leading.load() && !stepped_down && !Fresh(Renewed(), now, settings.ttl)) {
      StepDown("no keep-alive for " +
               std::to_string(std::chrono::duration_cast<milliseconds>(now - Renewed()).count()) +
               " ms: " + cause);
      stepped_down = true;  // still keeping the lease alive: it may yet be ours
    }
    if (!last_warning || now - *last_warning >= kWarnEvery) {
      last_warning = now;
      log::Warning("Leader election: etcd unreachable: " + cause);
    }
    const milliseconds wait = backoff;
    backoff = std::min(backoff * 2, kMostBackoff);
    return wait;
  }

  void Lead(Steady::time_point renewed_at) {
    SetRenewed(renewed_at);
    stepped_down = false;
    leading.store(true);
    shown_holder.reset();
    Show(true);
    log::Info("Leader election: leading " + settings.key);
  }

  // Says so; the caller decides what becomes of the lease.
  void StepDown(const std::string& cause) {
    Show(false);
    log::Warning("Leader election: stepped down: " + cause);
  }

  void Standby(const std::string& holder) {
    Show(false);
    if (shown_holder == holder) return;
    shown_holder = holder;
    log::Info("Leader election: standing by, " + settings.key + " held by " + holder);
  }

  // Time to the next keep-alive, from the last good one. A third of the
  // ttl in milliseconds: in whole seconds it would be none at all for a
  // ttl of 2s, and the leader would renew without pause.
  milliseconds UntilKeepAlive() const {
    const auto due = Renewed() + std::chrono::duration_cast<milliseconds>(settings.ttl) / 3;
    return std::max(milliseconds(0),
                    std::chrono::duration_cast<milliseconds>(due - clock.Steady()));
  }

  asio::awaitable<void> Revoke(milliseconds timeout) {
    if (lease == 0) co_return;
    const std::int64_t id = std::exchange(lease, 0);
    Result<std::string> answer = co_await Call(kRevokePath, LeaseBody(id), timeout);
    if (answer) static_cast<void>(DecodeRevoke(*answer));
  }

  // One step of the campaign; returns how long to wait before the next.
  asio::awaitable<milliseconds> Step() {
    if (leading.load()) co_return co_await KeepAlive();
    co_return co_await Campaign();
  }

  asio::awaitable<milliseconds> Campaign() {
    Result<std::string> body = co_await Call(kRangePath, RangeBody(settings.key));
    if (!body) co_return Failed(body.error().text);
    Result<std::optional<Holder>> holder = DecodeRange(*body);
    if (!holder) co_return Failed(holder.error().text);
    backoff = kFirstBackoff;
    if (*holder && lease != 0 && (*holder)->lease == lease) {
      // A claim whose answer was lost went through after all.
      Lead(granted_at);
      co_return UntilKeepAlive();
    }
    if (*holder) {
      co_await Revoke(RequestTimeout(settings.ttl));
      Standby((*holder)->value);
      co_return UntilPoll(clock.Now());
    }
    if (lease == 0) {
      granted_at = clock.Steady();
      body = co_await Call(kGrantPath, GrantBody(settings.ttl));
      if (!body) co_return Failed(body.error().text);
      Result<std::int64_t> granted = DecodeGrant(*body);
      if (!granted) co_return Failed(granted.error().text);
      lease = *granted;
    }
    if (resigned.load()) co_return milliseconds(0);
    body = co_await Call(kTxnPath, ClaimBody(settings.key, settings.value, lease));
    // Without an answer the claim may have gone through: the next read tells.
    if (!body) co_return Failed(body.error().text);
    Result<Claim> claim = DecodeClaim(*body);
    if (!claim) {
      // etcd refused the put (the lease expired meanwhile): start afresh.
      lease = 0;
      co_return Failed(claim.error().text);
    }
    if (claim->taken) {
      Lead(granted_at);
      co_return UntilKeepAlive();
    }
    co_await Revoke(RequestTimeout(settings.ttl));
    Standby(claim->holder ? claim->holder->value : std::string("another instance"));
    co_return UntilPoll(clock.Now());
  }

  asio::awaitable<milliseconds> KeepAlive() {
    const Steady::time_point sent = clock.Steady();
    Result<std::string> body = co_await Call(kKeepAlivePath, LeaseBody(lease));
    if (!body) co_return Failed(body.error().text);
    Result<std::int64_t> left = DecodeKeepAlive(*body);
    if (!left) co_return Failed(left.error().text);
    backoff = kFirstBackoff;
    if (*left <= 0) {
      lease = 0;
      if (!stepped_down) StepDown("lease expired");
      leading.store(false);
      stepped_down = false;
      co_return milliseconds(0);
    }
    if (stepped_down) {
      // The lease outlived the silence; make sure the key is still on it
      // before leading again.
      body = co_await Call(kRangePath, RangeBody(settings.key));
      if (!body) co_return Failed(body.error().text);
      Result<std::optional<Holder>> holder = DecodeRange(*body);
      if (!holder) co_return Failed(holder.error().text);
      if (!*holder || (*holder)->lease != lease) {
        leading.store(false);
        stepped_down = false;
        co_await Revoke(RequestTimeout(settings.ttl));
        co_return milliseconds(0);
      }
      Lead(sent);
      co_return UntilKeepAlive();
    }
    SetRenewed(sent);
    co_return UntilKeepAlive();
  }

  static asio::awaitable<void> Run(std::shared_ptr<State> self) {
    self->timer = self->clock.NewTimer(self->executor);
    while (!self->resigned.load()) {
      const milliseconds wait = co_await self->Step();
      if (self->resigned.load()) break;
      co_await self->timer->Sleep(wait);  // ended early by Resign
    }
    // A lease granted while Resign was under way is given back too.
    co_await self->Revoke(RequestTimeout(self->settings.ttl));
  }

  // On the loop: ends the campaign and gives the lease back.
  static asio::awaitable<void> Quit(std::shared_ptr<State> self, milliseconds wait) {
    if (self->timer) self->timer->Cancel();
    const bool was_leading = self->leading.exchange(false);
    co_await self->Revoke(wait);
    if (was_leading && !self->stepped_down) {
      self->Show(false);
      log::Warning("Leader election: stepped down: shutting down");
    }
  }
};

Election::Election(Settings settings, const clock::Clock& clock, http::Transport& transport,
                   http::Pool& pool, Observer* observer)
    : state_(std::make_shared<State>(std::move(settings), clock, transport, pool, observer)) {}

Election::~Election() = default;

void Election::Start(const asio::any_io_executor& executor) {
  if (state_->started.exchange(true)) return;
  state_->executor = executor;
  if (state_->settings.endpoints.empty()) return;  // nothing to campaign with
  asio::co_spawn(executor, State::Run(state_), asio::detached);
}

bool Election::MayLead() const {
  return !state_->resigned.load() && state_->leading.load() &&
         Fresh(state_->Renewed(), state_->clock.Steady(), state_->settings.ttl);
}

void Election::Resign(std::chrono::milliseconds wait) {
  if (state_->resigned.exchange(true) || !state_->started.load()) return;
  std::future<void> done = engine::Spawn(state_->executor, State::Quit(state_, wait));
  done.wait_for(wait + milliseconds(100));
}

}  // namespace platform::election

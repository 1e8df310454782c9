#include "internal/platform/http/client.h"

#include <curl/curl.h>
#include <sys/socket.h>

#include <asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/engine/engine.h"
#include "internal/platform/engine/thread_memo.h"
#include "internal/platform/http/basic_auth.h"
#include "internal/platform/http/closed_stream.h"
#include "internal/platform/http/libcurl_faults.h"
#include "internal/platform/http/multi.h"
#include "internal/platform/http/proxy.h"
#include "internal/platform/http/redirect.h"
#include "internal/platform/http/slot_share.h"
#include "internal/platform/http/status_text.h"
#include "internal/platform/http/tls_context.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/ascii.h"
#include "internal/platform/text/quote.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;
using text::EqualsIgnoreCase;
using text::IsToken;
using text::Quote;

constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr char kUserAgent[] = "prom2kivo";
constexpr char kDeadlineCause[] = "context deadline exceeded";
constexpr char kTimeoutCause[] = "timeout exceeded";
constexpr char kWithheldCause[] = "not sent: its sender may no longer send";
constexpr char kClosedEarlyCause[] = "stream closed by the server before the body was read";
// curl's timers fire on millisecond ticks; a timeout this close to the run
// deadline is the deadline's.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(50);
// A peer that sends endless header lines is cut off here; real answers
// carry a few hundred bytes of headers.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

bool IsHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool MethodHasBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// What libcurl reports while one request runs. Lives in the coroutine's
// frame for the whole transfer; the callbacks reach it through their
// user pointer and never throw.
struct Exchange {
  std::string body;
  // The final answer's Location, the one header the client reads; the
  // others are not kept.
  std::optional<std::string> location;
  std::string status_line;  // without the protocol version
  long code = 0;
  bool answered = false;  // the final header block has ended
  // The answer's status was taken from a stream the server closed cleanly
  // before libcurl passed its headers on (closed_stream.h); no body read.
  bool closed_early = false;
  std::size_t header_bytes = 0;
  // What the final answer's headers say of its body: its length, and
  // whether it is content-encoded (its length then says nothing of the
  // decoded size).
  std::optional<std::uint64_t> content_length;
  bool encoded = false;
  std::size_t max_body = 0;
  bool truncate_body = false;
  std::uint64_t body_dropped = 0;
  BodyBudget::Lease lease;  // the body's share of the request's budget
  // When the request's own time limit ends (max: none).
  std::chrono::steady_clock::time_point timeout_at = std::chrono::steady_clock::time_point::max();
  // Why a callback stopped the transfer, when one did.
  const char* stopped = nullptr;
  bool out_of_descriptors = false;
  Multi* multi = nullptr;  // takes the sockets the transfer opens
  bool http1 = false;      // and whether they carry HTTP/1.x for sure
  CURL* easy = nullptr;    // the transfer's handle, which the sockets serve
  char errbuf[CURL_ERROR_SIZE] = {};
};

// A refused body gives its room back at once, not when its exchange is
// over: the other answers drawing on the budget need it now.
void DropBody(Exchange& ex) noexcept {
  ex.lease.Reset();
  std::string().swap(ex.body);
}

size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  try {
    size_t keep = n;  // what of this piece the body keeps; the rest is dropped
    if (ex.max_body != 0 && ex.body.size() + n > ex.max_body) {
      if (!ex.truncate_body) {
        ex.stopped = "body";
        DropBody(ex);
        return 0;  // libcurl ends the transfer with a write error
      }
      keep = ex.max_body - ex.body.size();
    }
    if (!ex.lease.Grow(keep)) {
      ex.stopped = ex.lease.refused() == BodyBudget::Refused::kSender ? "sender budget" : "budget";
      DropBody(ex);
      return 0;
    }
    ex.body.append(data, keep);
    ex.body_dropped += n - keep;
    return n;
  } catch (...) {
    ex.stopped = "memory";
    return 0;
  }
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex.header_bytes += n;
  if (ex.header_bytes > kMaxHeaderBytes) {
    ex.stopped = "headers";
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  try {
    if (line.starts_with("HTTP/")) {
      // A new header block: an interim 1xx answer or the final one.
      ex.location.reset();
      ex.answered = false;
      ex.content_length.reset();
      ex.encoded = false;
      const size_t space = line.find(' ');
      std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      ex.status_line.assign(rest);
      long code = 0;
      for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
        code = code * 10 + (rest[i] - '0');
      }
      ex.code = code;
    } else if (line.empty()) {
      if (ex.code >= 200) ex.answered = true;
      // A body that says it is larger than the limit is refused before it
      // takes any room (a redirect's body is not kept for long anyway).
      if (ex.answered && ex.max_body != 0 && !ex.truncate_body && !ex.encoded &&
          ex.content_length && *ex.content_length > ex.max_body && !ex.location) {
        ex.stopped = "body";
        return 0;
      }
    } else if (const size_t colon = line.find(':');
               colon != std::string_view::npos &&
               EqualsIgnoreCase(line.substr(0, colon), "Content-Length")) {
      std::uint64_t length = 0;
      const std::string_view digits = text::TrimBlanks(line.substr(colon + 1));
      bool ok = !digits.empty();
      for (const char c : digits) {
        if (c < '0' || c > '9' || length > (UINT64_MAX - 9) / 10) ok = false;
        if (!ok) break;
        length = length * 10 + static_cast<std::uint64_t>(c - '0');
      }
      if (ok) ex.content_length = length;
    } else if (const size_t colon = line.find(':');
               colon != std::string_view::npos &&
               EqualsIgnoreCase(line.substr(0, colon), "Content-Encoding")) {
      const std::string_view coding = text::TrimBlanks(line.substr(colon + 1));
      if (!coding.empty() && !EqualsIgnoreCase(coding, "identity")) ex.encoded = true;
    } else if (const size_t colon = line.find(':');
               colon != std::string_view::npos && !ex.location &&
               EqualsIgnoreCase(line.substr(0, colon), "Location")) {
      ex.location.emplace(text::TrimBlanks(line.substr(colon + 1)));
    }
  } catch (...) {
    ex.stopped = "memory";
    return 0;
  }
  return n;
}

// Opens the transfer's socket, noting when the process is out of
// descriptors so that the error says so rather than "could not connect".
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  auto* ex = static_cast<Exchange*>(user);
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) {
    if (ex != nullptr && (errno == EMFILE || errno == ENFILE)) ex->out_of_descriptors = true;
    return CURL_SOCKET_BAD;
  }
  if (ex != nullptr && ex->multi != nullptr) ex->multi->Adopt(fd, ex->http1, ex->easy);
  return fd;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// The header lines of one hop. Returns nullptr only when out of memory.
SlistPtr BuildHeaders(const Request& req, const Hop& hop, bool& has_user_agent) {
  curl_slist* list = nullptr;
  bool ok = true;
  auto add = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) ok = false;
    else list = next;
  };
  bool has_auth = false, has_accept = false, has_content_type = false;
  has_user_agent = false;
  for (const auto& h : req.headers) {
    if (EqualsIgnoreCase(h.name, "Authorization")) {
      if (!hop.keep_auth) continue;
      has_auth = true;
    }
    if (EqualsIgnoreCase(h.name, "Referer") && !hop.referer.empty()) continue;
    if (EqualsIgnoreCase(h.name, "Accept")) has_accept = true;
    if (EqualsIgnoreCase(h.name, "Content-Type")) has_content_type = true;
    if (EqualsIgnoreCase(h.name, "User-Agent")) has_user_agent = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!has_auth && hop.credentials && hop.url.user) {
    add("Authorization: " + BasicAuth(*hop.url.user, hop.url.password.value_or("")));
  }
  if (!hop.referer.empty()) add("Referer: " + hop.referer);
  // "Name:" removes a header libcurl would add of its own accord.
  if (!has_accept) add("Accept:");
  add("Expect:");
  if (hop.with_body && !has_content_type) add("Content-Type:");
  SlistPtr owned(list);
  if (!ok) return nullptr;
  return owned;
}

// The options every transfer of `pool` shares, set on every handle taken.
void SetFixedOptions(CURL* h, const Pool& pool) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, pool.settings().http_version);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_NOPROXY, Proxies().no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

  // Trust comes only from the process's store (trust.h), never from
  // libcurl's build-time defaults.
  const long tls = static_cast<long>(CURL_SSLVERSION_TLSv1_2) |
                   static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_3);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, tls);
  curl_easy_setopt(h, CURLOPT_PROXY_SSLVERSION, tls);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &SetUpTlsContext);
}

// The options of one request.
void SetRequestOptions(CURL* h, const Pool& pool, const Request& req, const Hop& hop,
                       long timeout_ms, const curl_slist* headers, bool default_user_agent,
                       Exchange& ex) {
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.without_user.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  if (const auto age = pool.max_idle_age(); age.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(age.count()));
  }
  // Waiting for a connection that may multiplex rather than opening another
  // pays only where the TLS handshake settles it (ALPN). Over cleartext
  // HTTP/1.1 libcurl learns that a connection cannot multiplex only from
  // its first answer, so every other request to the origin would wait for
  // that answer: one hung request would hold back all of them.
  curl_easy_setopt(h, CURLOPT_PIPEWAIT,
                   pool.settings().multiplex && hop.url.scheme == "https" ? 1L : 0L);
  // "" means none; the environment is never read by libcurl itself.
  const std::string_view proxy = ProxyFor(Proxies(), hop.url.scheme);  // a whole string
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.empty() ? "" : proxy.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_USERAGENT, default_user_agent ? kUserAgent : nullptr);

  // Setting POSTFIELDS makes the request a POST; the method options below
  // then settle it.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.with_body ? req.body.data() : nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(hop.with_body ? req.body.size() : 0));
  const char* custom = nullptr;
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.with_body) {
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    if (hop.method != "POST") custom = hop.method.c_str();
  } else {
    curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") custom = hop.method.c_str();
  }
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom);
}

// The cause of a failed request in the words an error shows.
std::string Cause(CURLcode rc, const Exchange& ex, const Request& req) {
  if (ex.out_of_descriptors) return "socket: too many open files";
  if (ex.stopped != nullptr) {
    const std::string_view why = ex.stopped;
    if (why == "body") return "body larger than " + std::to_string(ex.max_body) + " bytes";
    if (why == "budget") {
      return "answer bodies held at once larger than " + std::to_string(req.body_budget->limit()) +
             " bytes";
    }
    if (why == "sender budget") {
      return "answer bodies of one sender held at once larger than " +
             std::to_string(req.body_budget->per_sender()) + " bytes";
    }
    if (why == "headers") return "answer headers larger than " + std::to_string(kMaxHeaderBytes) + " bytes";
    return "out of memory";
  }
  if (rc == CURLE_OPERATION_TIMEDOUT && req.deadline &&
      Clock::now() + kDeadlineSlack >= *req.deadline) {
    return kDeadlineCause;
  }
  // The request's own limit, not the connect timeout, ended it.
  if (rc == CURLE_OPERATION_TIMEDOUT && !req.timeout_cause.empty() &&
      Clock::now() + kDeadlineSlack >= ex.timeout_at) {
    return req.timeout_cause;
  }
  std::string cause = ex.errbuf[0] != '\0' ? std::string(ex.errbuf) : curl_easy_strerror(rc);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  return cause;
}

// Why a request got no slot to send on; names the origin, never user
// information.
std::string SlotCause(Multi::SlotRefused why, const Pool& pool, const Url& url) {
  const PoolSettings& p = pool.settings();
  const std::string in_flight = std::to_string(p.max_in_flight_per_origin);
  if (why == Multi::SlotRefused::kTooMany) {
    return "not sent: " + std::to_string(p.max_waiting_per_origin) +
           " requests already wait for the " + in_flight + " in flight to " + url.Origin();
  }
  return "not sent: none of the " + in_flight + " requests in flight to " + url.Origin() +
         " ended within " + std::to_string(p.max_slot_wait.count()) + "s";
}

long CeilMillis(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<decltype(ms)>(ms, 1));
}

// ParseUrl, made once per thread for each address: runs of one entry ask
// for the same few addresses again and again, and libcurl's URL parser makes
// a dozen allocations for each. A URL with a query (a query sent by GET,
// whose time changes every run) is parsed each time.
Result<Url> ParseCached(const std::string& text) {
  if (text.find('?') != std::string::npos) return ParseUrl(text);
  struct UrlTag {};
  return engine::Memoized<UrlTag, Url>(text, ParseUrl);
}

// The checks made before anything is sent, and the first hop.
Result<Hop> FirstHop(const Request& req, std::string_view method) {
  if (!IsToken(method)) return Fail("invalid method " + Quote(method));
  for (const auto& h : req.headers) {
    if (!IsToken(h.name)) {
      return Fail(ErrorFrame(method, req.url, "invalid header field name " + Quote(h.name)));
    }
    if (!IsHeaderValue(h.value)) {
      return Fail(ErrorFrame(method, req.url, "invalid header field value for " + Quote(h.name)));
    }
  }
  auto url = ParseCached(req.url);
  if (!url) return Fail("parse " + Quote(DisplayUrl(req.url)) + ": " + url.error().text);
  Hop hop;
  hop.url = std::move(*url);
  hop.shown_url = req.url;
  hop.method = std::string(method);
  hop.with_body = req.send_body || !req.body.empty() || MethodHasBody(method);
  return hop;
}

// The helpers below keep Fetch's coroutine frame small: every local of a
// coroutine lives in its frame for the whole exchange, and a run holds one
// for as long as its peer takes to answer.

// FirstHop into `hop`.
Status StartAt(const Request& req, std::string_view method, Hop& hop) {
  auto first = FirstHop(req, method);
  if (!first) return std::unexpected(std::move(first.error()));
  hop = std::move(*first);
  return {};
}

// Whether `hop` may be sent at all.
Status Sendable(std::string_view method, const Hop& hop) {
  if (hop.url.scheme != "http" && hop.url.scheme != "https") {
    return Fail(ErrorFrame(method, hop.shown_url,
                           "unsupported protocol scheme " + Quote(hop.url.scheme)));
  }
  if (hop.url.host.empty()) return Fail(ErrorFrame(method, hop.shown_url, "no Host in request URL"));
  return {};
}

// Moves `hop` on to the request that follows the answer in `ex`; false when
// that answer is the final one.
Result<bool> Advance(std::string_view method, Hop& hop, const Exchange& ex, int requests) {
  std::optional<std::string_view> location;
  if (ex.location) location = *ex.location;
  auto next = NextHop(method, hop, ex.code, location, requests);
  if (!next) return std::unexpected(std::move(next.error()));
  if (!*next) return false;
  hop = std::move(**next);
  return true;
}

// The final answer as the caller sees it.
Response Assemble(CURL* h, CURLcode rc, Exchange& ex, const Request& req) {
  Response resp;
  resp.status = ex.code;
  long version = 0;
  curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &version);
  resp.status_text = (version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3)
                         ? StandardStatusText(ex.code)
                         : std::move(ex.status_line);
  resp.body = std::move(ex.body);
  resp.body_dropped = ex.body_dropped;
  resp.body_lease = std::move(ex.lease);
  if (ex.closed_early) {
    resp.body_error = kClosedEarlyCause;
  } else if (rc != CURLE_OK) {
    resp.body_error = Cause(rc, ex, req);
  }
  return resp;
}

// Takes the answer of a stream the server closed cleanly after answering,
// which libcurl before 8.3 reported as a failure (closed_stream.h). False
// when `rc` is a failure of another kind, or libcurl has no such fault.
bool TakeClosedStreamAnswer(CURL* h, CURLcode rc, Exchange& ex) {
  if (!RunningLibcurlFaults().loses_answer_of_closed_stream) return false;
  if (ex.stopped != nullptr || ex.out_of_descriptors) return false;
  const std::optional<long> code = StatusOfCleanlyClosedStream(h, rc, ex.errbuf);
  if (!code) return false;
  ex.code = *code;
  ex.status_line = StandardStatusText(*code);
  ex.location.reset();
  ex.answered = true;
  ex.closed_early = true;
  return true;
}

// An easy handle borrowed from the loop's multi for one transfer.
class Easy {
 public:
  Easy(Multi& multi, const Pool& pool) : multi_(multi) {
    handle_ = multi.AcquireEasy();
    if (handle_ != nullptr) SetFixedOptions(handle_, pool);
  }
  ~Easy() {
    if (handle_ != nullptr) {
      // The handle waits for its next transfer pointing at nothing of this one.
      curl_easy_setopt(handle_, CURLOPT_ERRORBUFFER, nullptr);
      curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
      curl_easy_setopt(handle_, CURLOPT_WRITEDATA, nullptr);
      curl_easy_setopt(handle_, CURLOPT_HEADERDATA, nullptr);
      curl_easy_setopt(handle_, CURLOPT_OPENSOCKETDATA, nullptr);
    }
    multi_.ReleaseEasy(handle_);
  }
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;
  CURL* get() const { return handle_; }

 private:
  Multi& multi_;
  CURL* handle_ = nullptr;
};

}  // namespace

asio::awaitable<Result<Response>> Fetch(Pool& pool, Request req) {
  GlobalInit();
  if (req.method.empty()) req.method = "GET";
  const std::string& method = req.method;
  Hop hop;
  if (Status started = StartAt(req, method, hop); !started) {
    co_return std::unexpected(std::move(started.error()));
  }

  const bool has_timeout = req.timeout.count() > 0;
  const Clock::time_point timeout_at =
      has_timeout ? Clock::now() + req.timeout : Clock::time_point::max();
  Multi& multi = MultiFor(co_await asio::this_coro::executor, pool);

  for (int requests = 1;; ++requests) {
    if (Status ok = Sendable(method, hop); !ok) co_return std::unexpected(std::move(ok.error()));

    // Waiting for a slot holds nothing but this coroutine's frame; the
    // request's time limit bounds the wait as its deadline does.
    std::optional<Clock::time_point> give_up = req.deadline;
    if (has_timeout) give_up = give_up ? std::min(*give_up, timeout_at) : timeout_at;
    const std::string origin = hop.url.Origin();
    auto slot = co_await multi.AcquireSlot(origin, give_up, req.sender, PathKey(hop.url.path));
    const auto now = Clock::now();
    if (!slot && !(give_up && now >= *give_up)) {
      co_return Fail(ErrorFrame(method, hop.shown_url, SlotCause(slot.error(), pool, hop.url)));
    }

    if (req.may_send && !req.may_send()) {
      co_return std::unexpected(
          Error{ErrorFrame(method, hop.shown_url, kWithheldCause), Error::Kind::kWithheld});
    }
    if (req.deadline && now >= *req.deadline) co_return Fail(ErrorFrame(method, hop.shown_url, kDeadlineCause));
    if (has_timeout && now >= timeout_at) {
      co_return Fail(ErrorFrame(method, hop.shown_url,
                                req.timeout_cause.empty() ? kTimeoutCause : req.timeout_cause));
    }
    long timeout_ms = 0;
    if (has_timeout) timeout_ms = CeilMillis(timeout_at - now);
    if (req.deadline) {
      const long left = CeilMillis(*req.deadline - now);
      timeout_ms = timeout_ms == 0 ? left : std::min(timeout_ms, left);
    }

    bool has_user_agent = false;
    SlistPtr headers = BuildHeaders(req, hop, has_user_agent);
    if (!headers) co_return Fail(ErrorFrame(method, hop.shown_url, "out of memory"));
    Easy easy(multi, pool);
    if (easy.get() == nullptr) co_return Fail(ErrorFrame(method, hop.shown_url, "out of memory"));
    Exchange ex;
    ex.max_body = req.max_body;
    ex.truncate_body = req.truncate_body;
    ex.lease = BodyBudget::Lease(req.body_budget, req.sender);
    ex.timeout_at = timeout_at;
    ex.multi = &multi;
    ex.easy = easy.get();
    // Only TLS lets a multiplexing pool's connection speak HTTP/2 (ALPN).
    ex.http1 = !pool.settings().multiplex || hop.url.scheme != "https";
    SetRequestOptions(easy.get(), pool, req, hop, timeout_ms, headers.get(), !has_user_agent, ex);

    const CURLcode rc = co_await multi.Perform(easy.get(), origin);
    if (rc != CURLE_OK && !ex.answered && !TakeClosedStreamAnswer(easy.get(), rc, ex)) {
      co_return Fail(ErrorFrame(method, hop.shown_url, Cause(rc, ex, req)));
    }
    Result<bool> followed = Advance(method, hop, ex, requests);
    if (!followed) co_return std::unexpected(std::move(followed.error()));
    if (!*followed) co_return Assemble(easy.get(), rc, ex, req);
  }
}

Result<Response> Do(Pool& pool, const Request& req) {
  return engine::BlockOn(Fetch(pool, req));
}

asio::awaitable<Result<Response>> FetchTransport::Send(Pool& pool, Request req) {
  return Fetch(pool, std::move(req));
}

Transport& CurrentTransport() {
  static FetchTransport fetch;
  return fetch;
}

std::size_t QueriesInFlightPerOriginAndLoop(std::size_t loops) {
  const std::size_t n = std::max<std::size_t>(loops, 1);
  return std::max((kQueriesInFlightPerOrigin + n - 1) / n, kLeastQueriesInFlightPerOriginAndLoop);
}

Pool& QueryPool() {
  // Never destroyed: runs may still be using it while the process exits.
  static Pool* pool = new Pool(PoolSettings{
      .http_version = CURL_HTTP_VERSION_1_1,
      .multiplex = false,
      // As for deliveries: connections a burst opened do not stay for good.
      .max_idle_age = std::chrono::seconds(90),
      .max_in_flight_per_origin = QueriesInFlightPerOriginAndLoop(engine::UsableCores()),
      // Shared by sender only: every query of a Prometheus goes to its one
      // endpoint, so a share by path would only halve them.
      .share_slots = true,
  });
  return *pool;
}

Pool& DeliveryPool() {
  static Pool* pool = new Pool(PoolSettings{
      .http_version = CURL_HTTP_VERSION_2TLS,
      .multiplex = true,
      .max_idle_age = std::chrono::seconds(90),
      // A receiver's paths are its sites and handlers; one of them that
      // hangs leaves the others their slots.
      .share_slots = true,
      .share_by_path = true,
  });
  return *pool;
}

void CloseIdleConnections(Pool& pool) {
  engine::Engine& engine = engine::Default();
  engine.Start();
  for (std::size_t i = 0; i < engine.size(); ++i) {
    const auto ex = engine.Executor(i);
    engine::RunOn(ex, [&pool, &ex] { MultiFor(ex, pool).CloseIdle(); });
  }
}

}  // namespace platform::http

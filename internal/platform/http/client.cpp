#include "internal/platform/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http/basic_auth.h"
#include "internal/platform/http/pool.h"
#include "internal/platform/http/proxy.h"
#include "internal/platform/http/status_text.h"
#include "internal/platform/http/trust.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/quote.h"

namespace platform::http {
namespace {

using Clock = std::chrono::steady_clock;
using text::Quote;

constexpr int kMaxRequests = 10;
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr char kUserAgent[] = "prom2kivo";
constexpr char kDeadlineCause[] = "context deadline exceeded";
constexpr char kTimeoutCause[] = "timeout exceeded";
// curl's timers fire on millisecond ticks; a timeout this close to the run
// deadline is the deadline's.
constexpr auto kDeadlineSlack = std::chrono::milliseconds(50);

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](char x, char y) { return Lower(x) == Lower(y); });
}

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
    return true;
  }
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return IsTokenChar(static_cast<unsigned char>(c));
  });
}

bool IsHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}


// "Post" for POST: how a failed exchange names its method.
std::string ErrorOp(std::string_view method) {
  std::string op(method);
  for (size_t i = 0; i < op.size(); ++i) op[i] = i == 0 ? Upper(op[i]) : Lower(op[i]);
  return op;
}

std::unexpected<Error> Failure(std::string_view op, std::string_view url,
                               std::string_view cause) {
  std::string text(op);
  text.push_back(' ');
  text += Quote(RedactUrl(std::string(url)));
  text += ": ";
  text += cause;
  return Fail(std::move(text));
}

bool MethodHasBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// `host` is `parent` or one of its subdomains.
bool SameOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

const Header* FindHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (EqualsIgnoreCase(h.name, name)) return &h;
  }
  return nullptr;
}

// One request of the exchange (the first, or one after a redirect).
struct Hop {
  Url url;
  std::string shown_url;  // what an error names: the caller's text at first
  std::string method;
  bool with_body = false;
  bool keep_auth = true;  // once dropped on a redirect it stays dropped
  std::string referer;    // empty: none
};

// What libcurl reports while one request runs.
struct Exchange {
  std::string body;
  std::vector<Header> headers;
  std::string status_line;  // without the protocol version
  long code = 0;
  bool answered = false;  // the final header block has ended
  char errbuf[CURL_ERROR_SIZE] = {};
};

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  static_cast<Exchange*>(user)->body.append(data, size * count);
  return size * count;
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& ex = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.starts_with("HTTP/")) {
    // A new header block: an interim 1xx answer or the final one.
    ex.headers.clear();
    ex.answered = false;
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
  } else if (const size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    ex.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return n;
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
  if (!has_auth && hop.url.user) {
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

void SetRequestOptions(CURL* h, const Pool& pool, const Request& req, const Hop& hop,
                       long timeout_ms, Exchange& ex) {
  curl_easy_setopt(h, CURLOPT_SHARE, pool.share());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, ex.errbuf);
  curl_easy_setopt(h, CURLOPT_URL, hop.url.without_user.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, pool.settings().http_version);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);

  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  // The handle keeps only the connection of its last request; the pool
  // does the rest.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  if (pool.settings().max_idle_age.count() > 0) {
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(pool.settings().max_idle_age.count()));
  }

  const ProxySettings& proxies = Proxies();
  const std::string proxy(ProxyFor(proxies, hop.url.scheme));
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" means none, env ignored
  curl_easy_setopt(h, CURLOPT_NOPROXY, proxies.no_proxy.c_str());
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
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &InstallTrustedCertificates);

  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.with_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (hop.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }
}

// The cause of a failed request in the words an error shows.
std::string Cause(CURLcode rc, const Exchange& ex, const Request& req) {
  if (rc == CURLE_OPERATION_TIMEDOUT && req.deadline &&
      Clock::now() + kDeadlineSlack >= *req.deadline) {
    return kDeadlineCause;
  }
  std::string cause = ex.errbuf[0] != '\0' ? std::string(ex.errbuf) : curl_easy_strerror(rc);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  return cause;
}

long CeilMillis(Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::max<decltype(ms)>(ms, 1));
}

// Owns the borrowed handle: back to the pool after a clean exchange,
// closed otherwise.
class Borrowed {
 public:
  Borrowed(Pool& pool, CURL* handle) : pool_(pool), handle_(handle) {}
  ~Borrowed() {
    if (handle_ == nullptr) return;
    // The exchange's error buffer, header list and callback data are gone by
    // now: the handle must not point at them while idle or being closed.
    // Reset keeps the connection.
    curl_easy_reset(handle_);
    if (keep_) pool_.Release(handle_, std::move(origin_));
    else Pool::Discard(handle_);
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  CURL* get() const { return handle_; }
  void KeepFor(std::string origin) {
    keep_ = true;
    origin_ = std::move(origin);
  }

 private:
  Pool& pool_;
  CURL* handle_;
  bool keep_ = false;
  std::string origin_;
};

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<Response> Do(Pool& pool, const Request& req) {
  GlobalInit();
  const std::string method = req.method.empty() ? "GET" : req.method;
  if (!IsToken(method)) return Fail("invalid method " + Quote(method));
  const std::string op = ErrorOp(method);
  for (const auto& h : req.headers) {
    if (!IsToken(h.name)) {
      return Failure(op, req.url, "invalid header field name " + Quote(h.name));
    }
    if (!IsHeaderValue(h.value)) {
      return Failure(op, req.url, "invalid header field value for " + Quote(h.name));
    }
  }
  auto first_url = ParseUrl(req.url);
  if (!first_url) {
    return Fail("parse " + Quote(RedactUrl(req.url)) + ": " + first_url.error().text);
  }

  const auto start = Clock::now();
  const bool has_timeout = req.timeout.count() > 0;
  const Clock::time_point timeout_at = has_timeout ? start + req.timeout : Clock::time_point::max();

  Hop hop;
  hop.url = std::move(*first_url);
  hop.shown_url = req.url;
  hop.method = method;
  hop.with_body = req.send_body || !req.body.empty() || MethodHasBody(method);

  Borrowed handle(pool, pool.Acquire(hop.url.Origin()));
  if (handle.get() == nullptr) return Failure(op, hop.shown_url, "out of memory");

  for (int requests = 1;; ++requests) {
    if (hop.url.scheme != "http" && hop.url.scheme != "https") {
      return Failure(op, hop.shown_url, "unsupported protocol scheme " + Quote(hop.url.scheme));
    }
    if (hop.url.host.empty()) return Failure(op, hop.shown_url, "no Host in request URL");

    const auto now = Clock::now();
    if (req.deadline && now >= *req.deadline) {
      return Failure(op, hop.shown_url, kDeadlineCause);
    }
    if (has_timeout && now >= timeout_at) return Failure(op, hop.shown_url, kTimeoutCause);
    long timeout_ms = 0;
    if (has_timeout) timeout_ms = CeilMillis(timeout_at - now);
    if (req.deadline) {
      const long left = CeilMillis(*req.deadline - now);
      timeout_ms = timeout_ms == 0 ? left : std::min(timeout_ms, left);
    }

    Exchange ex;
    curl_easy_reset(handle.get());
    SetRequestOptions(handle.get(), pool, req, hop, timeout_ms, ex);
    bool has_user_agent = false;
    SlistPtr headers = BuildHeaders(req, hop, has_user_agent);
    if (!headers) return Failure(op, hop.shown_url, "out of memory");
    curl_easy_setopt(handle.get(), CURLOPT_HTTPHEADER, headers.get());
    if (!has_user_agent) curl_easy_setopt(handle.get(), CURLOPT_USERAGENT, kUserAgent);

    const CURLcode rc = curl_easy_perform(handle.get());
    if (rc != CURLE_OK && !ex.answered) {
      return Failure(op, hop.shown_url, Cause(rc, ex, req));
    }

    // A redirect without a Location is an answer like any other.
    const Header* location = IsRedirect(ex.code) ? FindHeader(ex.headers, "Location") : nullptr;
    if (location != nullptr && !location->value.empty()) {
      auto next_url = ResolveUrl(hop.url, location->value);
      if (requests == kMaxRequests) {
        return Failure(op, next_url ? next_url->text : location->value,
                       "stopped after 10 redirects");
      }
      if (!next_url) {
        return Failure(op, hop.shown_url,
                       "failed to parse Location header " + Quote(location->value) + ": " +
                           next_url.error().text);
      }
      Hop next;
      next.url = std::move(*next_url);
      next.shown_url = next.url.text;
      if (ex.code == 307 || ex.code == 308) {
        next.method = hop.method;
        next.with_body = hop.with_body;
      } else {
        next.method = (hop.method == "GET" || hop.method == "HEAD") ? hop.method : "GET";
        next.with_body = false;
      }
      next.keep_auth = hop.keep_auth && SameOrSubdomain(next.url.host, hop.url.host);
      if (!(hop.url.scheme == "https" && next.url.scheme == "http")) {
        next.referer = hop.url.without_user;
      }
      hop = std::move(next);
      continue;
    }

    Response resp;
    resp.status = ex.code;
    long version = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_HTTP_VERSION, &version);
    resp.status_text = (version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3)
                           ? StandardStatusText(ex.code)
                           : std::move(ex.status_line);
    resp.body = std::move(ex.body);
    resp.headers = std::move(ex.headers);
    if (rc == CURLE_OK) {
      handle.KeepFor(hop.url.Origin());
    } else {
      resp.body_error = Cause(rc, ex, req);
    }
    return resp;
  }
}

}  // namespace platform::http

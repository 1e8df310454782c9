/*
 * Works out which request, if any, follows an answer. NextHop lets final answers through first,
 * then resolves the Location against the current URL and checks the request limit and the parse
 * result. Only then does it derive the new Hop's method, body, credentials and Referer from the
 * old one.
 */
#include "internal/platform/http/redirect.h"

#include "internal/platform/http/error_frame.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/quote.h"

namespace platform::http {
namespace {

// `host` is `parent` or one of its subdomains.
bool SameOrSubdomain(std::string_view host, std::string_view parent) {
  if (host == parent) return true;
  // The size test keeps the index below from wrapping. For "a.example.com" under "example.com" it
  // is 13 - 11 - 1 = 1, the dot; "badexample.com" has a "d" there and fails.
  return host.size() > parent.size() && host.ends_with(parent) &&
         host[host.size() - parent.size() - 1] == '.';
}

}  // namespace

bool IsRedirect(long code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

Result<std::optional<Hop>> NextHop(std::string_view method, const Hop& hop, long code,
                                   std::optional<std::string_view> location, int requests) {
  // A redirect without a Location is an answer like any other.
  if (!IsRedirect(code) || !location || location->empty()) return std::nullopt;
  auto next_url = ResolveUrl(hop.url, *location);
  // Tested before the parse result, so an unparsable Location on the tenth answer still reports
  // the limit.
  if (requests >= kMaxRequests) {
    return Fail(ErrorFrame(method, next_url ? next_url->text : std::string(*location),
                           "stopped after 10 redirects"));
  }
  if (!next_url) {
    return Fail(ErrorFrame(method, hop.shown_url,
                           "failed to parse Location header " +
                               text::Quote(DisplayUrl(*location)) + ": " +
                               next_url.error().text));
  }
  Hop next;
  next.url = std::move(*next_url);
  next.shown_url = next.url.text;
  if (code == 307 || code == 308) {
    next.method = hop.method;
    next.with_body = hop.with_body;
  } else {
    next.method = (hop.method == "GET" || hop.method == "HEAD") ? hop.method : "GET";
    next.with_body = false;
  }
  const bool downgrade = hop.url.scheme == "https" && next.url.scheme == "http";
  next.credentials = hop.credentials && !downgrade;
  next.keep_auth = hop.keep_auth && next.credentials && next.url.scheme == hop.url.scheme &&
                   next.url.port == hop.url.port &&
                   SameOrSubdomain(next.url.host, hop.url.host);
  if (!downgrade) next.referer = hop.url.without_user;
  return next;
}

}  // namespace platform::http

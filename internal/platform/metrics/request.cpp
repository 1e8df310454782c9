/*
 * Turns the raw head of an HTTP/1.x request into a Request, or into the status line to refuse it
 * with. ParseRequest splits the request line first, then walks the header lines once, gathering
 * what the connection and encoding headers say. The two list helpers read comma-separated header
 * values for it. Parsing works on views into the caller's buffer, but the strings in the Request
 * are copies, so the caller may erase that buffer afterwards.
 */
#include "internal/platform/metrics/request.h"

#include <algorithm>

#include "internal/platform/text/ascii.h"

namespace platform::metrics {
namespace {

constexpr std::string_view kBadRequest = "400 Bad Request";

using text::EqualsIgnoreCase;
using text::IsToken;
using text::TrimBlanks;

// Whether an Accept-Encoding value accepts gzip: "gzip" (or "x-gzip") with
// a weight above 0, as in "gzip;q=0.8, br", or else "*" with one. A weight
// of 0 ("q=0", "q=0.000") refuses.
bool AcceptsGzip(std::string_view value) {
  int gzip = -1, any = -1;  // -1 not named, 0 refused, 1 accepted
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view item = value.substr(0, comma);
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    const size_t semi = item.find(';');
    const std::string_view coding = TrimBlanks(item.substr(0, semi));
    std::string_view weight = semi == std::string_view::npos ? "" : TrimBlanks(item.substr(semi + 1));
    bool accepted = true;
    if (weight.size() >= 2 && (weight[0] == 'q' || weight[0] == 'Q') && weight[1] == '=') {
      weight.remove_prefix(2);
      // Needs no number parsing: "0.000" holds nothing but zeros and dots and refuses, while "0.8"
      // has an 8 and accepts.
      accepted = !(weight.starts_with('0') && weight.find_first_not_of("0.") == std::string_view::npos);
    }
    if (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip")) {
      // Taking the larger value lets one acceptance win when the coding is named twice: "gzip;q=0,
      // x-gzip" gives 1.
      gzip = std::max(gzip, int{accepted});
    } else if (coding == "*") {
      any = std::max(any, int{accepted});
    }
  }
  // A named gzip outranks the wildcard whatever their order: "gzip;q=0, *" leaves gzip at 0 and
  // any at 1, and is refused.
  return gzip >= 0 ? gzip == 1 : any == 1;
}

// Whether the comma-separated list `value` holds `token`.
bool ListHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (EqualsIgnoreCase(TrimBlanks(value.substr(0, comma)), token)) return true;
    // Without this stop, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

Result<Request> ParseRequest(std::string_view head) {
  size_t eol = head.find("\r\n");
  const std::string_view line = head.substr(0, eol);
  // The last line may lack its CRLF, as when the caller cuts the head at the empty line; the rest
  // is then empty.
  head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);

  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted; a missing first one leaves sp2 at npos too.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Fail(std::string(kBadRequest));
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || !target.starts_with('/')) return Fail(std::string(kBadRequest));
  if (!version.starts_with("HTTP/")) return Fail(std::string(kBadRequest));
  const bool http11 = version == "HTTP/1.1";
  if (!http11 && version != "HTTP/1.0") return Fail("505 HTTP Version Not Supported");

  Request req;
  req.method = method;
  const size_t question = target.find('?');
  req.path = target.substr(0, question);
  if (question != std::string_view::npos) req.query = target.substr(question + 1);
  bool close = false, keep_alive = false;
  while (!head.empty()) {
    eol = head.find("\r\n");
    const std::string_view field = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon))) {
      return Fail(std::string(kBadRequest));  // also a folded line, which starts with a space
    }
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = TrimBlanks(field.substr(colon + 1));
    if (EqualsIgnoreCase(name, "Connection")) {
      close = close || ListHas(value, "close");
      keep_alive = keep_alive || ListHas(value, "keep-alive");
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return Fail(std::string(kBadRequest));
      }
      // Looks for a nonzero digit instead of converting, so a very long number cannot overflow and
      // "000" means no body.
      req.has_body = req.has_body || value.find_first_not_of('0') != std::string_view::npos;
    } else if (EqualsIgnoreCase(name, "Accept-Encoding")) {
      req.accept_gzip = req.accept_gzip || AcceptsGzip(value);
    } else if (EqualsIgnoreCase(name, "Transfer-Encoding")) {
      req.has_body = true;
    }
  }
  // "close" wins over "keep-alive" when both are sent, even in separate Connection headers.
  req.keep_alive = !close && (http11 || keep_alive);
  return req;
}

}  // namespace platform::metrics

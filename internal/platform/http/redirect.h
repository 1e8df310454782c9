// One step of an exchange's redirect chain: from a request and its answer to
// the next request, or to the end of the chain. Pure, so the rules can be
// read and tested as a table.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error/result.h"
#include "internal/platform/http/url.h"

namespace platform::http {

// Exchanges stop after this many requests (the first and 9 redirects).
inline constexpr int kMaxRequests = 10;

// One request of an exchange (the first, or one after a redirect).
struct Hop {
  Url url;
  std::string shown_url;  // what an error names: the caller's text at first
  std::string method;
  bool with_body = false;
  // The request's own Authorization header goes along; once dropped on a
  // redirect it stays dropped.
  bool keep_auth = true;
  // Any credentials may be sent, the URL's user information included; false
  // for good once the chain went from https to http.
  bool credentials = true;
  std::string referer;  // empty: none
};

bool IsRedirect(long code);

// The request that follows `hop`, the `requests`-th of its exchange, whose
// answer had status `code` and, for a redirect, the Location `location`.
// Returns nullopt when the answer is final: not a redirect, or a redirect
// without a Location. Fails with the exchange's error text (ErrorFrame of
// error_frame.h, with `method` the exchange's method) when the chain is too long
// or the Location does not parse.
//   301/302/303: GET without body (GET and HEAD stay as they are);
//   307/308: the same method and body;
//   Authorization kept only while scheme and port stay and the host is the
//     same or a subdomain of the previous one;
//   no credentials at all after a step from https to http;
//   a Referer naming the previous URL without user information, except
//     from https to http.
[[nodiscard]] Result<std::optional<Hop>> NextHop(std::string_view method, const Hop& hop,
                                                 long code,
                                                 std::optional<std::string_view> location,
                                                 int requests);

}  // namespace platform::http

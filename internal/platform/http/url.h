// Absolute URLs as the HTTP layer needs them: parsed once (libcurl's URL
// API), resolved against each other for redirects, and split into the parts
// that decide pooling, proxying and which headers travel. Pure and
// thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error/result.h"

namespace platform::http {

struct Url {
  std::string text;    // the whole URL, normalised but for its path (as written)
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  std::string port;    // explicit, else the scheme's default ("" if none)
  // Decoded user information; `user` is set whenever the URL has any.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // The URL without user information, fragment and dot segments: what the
  // request line carries and what a Referer may name.
  std::string without_user;
  std::string path;   // as written (percent escapes kept); "/" at least
  std::string query;  // as written, without the "?"; "" when there is none

  // "scheme://host:port", the key under which idle connections wait.
  std::string Origin() const { return scheme + "://" + host + ":" + port; }
};

// Parses an absolute URL. Fails with the URL parser's cause (e.g. "Malformed
// input to a URL function", also for a text holding a NUL byte) when `text`
// is not one. A scheme other than
// http or https still parses; the caller rejects it. A URL whose scheme is
// not followed by "//" and a host ("http:/h/x", "http:///h/x",
// "http://u@:80/x") parses with an empty `host` and `text` as written, so
// that the caller refuses it instead of taking "h" for the host.
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);

// ParseUrl for a URL that must name a host: fails with the URL parser's
// cause for a missing host ("No host part in the URL") where ParseUrl would
// give an empty `host`; that check comes before any other.
[[nodiscard]] Result<Url> ParseUrlWithHost(std::string_view text);

// `text` (parsed as by ParseUrlWithHost) with its path replaced by `path`,
// taken as written, and without its fragment; without its query too unless
// `keep_query`. Fails with the URL parser's cause.
[[nodiscard]] Result<std::string> WithPath(std::string_view text, std::string_view path,
                                           bool keep_query);

// Resolves `ref` (a Location value, absolute or relative) against `base`.
// Fails with the URL parser's cause. An absolute `ref` without a host
// gives an empty `host`, as for ParseUrl.
[[nodiscard]] Result<Url> ResolveUrl(const Url& base, std::string_view ref);

// True when `text` starts with a scheme and the authority after it holds no
// host: no "//" after the scheme ("http:/h/x"), or an empty host between
// "//" and the path ("http:///h/x", "http://u:p@:80/x"). libcurl would read
// "h" as the host in the first two. Pure.
bool HasSchemeButNoHost(std::string_view text);

// Whether `text` parses (ParseUrl) with a host: a URL that may be shown as
// written once its password is masked. Pure and thread-safe.
bool IsWellFormed(std::string_view text);

// `url` in a form that may be shown in a log line, with `mask` for the
// password of its user information: text::MaskUrl (text/url_mask.h) with
// IsWellFormed as the judge. Never fails; pure and thread-safe.
std::string MaskUrl(std::string_view url, std::string_view mask);

// MaskUrl with the mask of the HTTP layer's error texts, "***": how an
// error names a request URL or a Location that did not parse.
std::string DisplayUrl(std::string_view url);

}  // namespace platform::http

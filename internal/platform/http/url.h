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
  std::string text;    // the whole URL, normalised
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address keeps its brackets
  std::string port;    // explicit, else the scheme's default ("" if none)
  // Decoded user information; `user` is set whenever the URL has any.
  std::optional<std::string> user;
  std::optional<std::string> password;
  // The URL without user information and fragment: what the request line
  // carries and what a Referer may name.
  std::string without_user;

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

// Resolves `ref` (a Location value, absolute or relative) against `base`.
// Fails with the URL parser's cause. An absolute `ref` without a host
// gives an empty `host`, as for ParseUrl.
[[nodiscard]] Result<Url> ResolveUrl(const Url& base, std::string_view ref);

// True when `text` starts with a scheme and the authority after it holds no
// host: no "//" after the scheme ("http:/h/x"), or an empty host between
// "//" and the path ("http:///h/x", "http://u:p@:80/x"). libcurl would read
// "h" as the host in the first two. Pure.
bool HasSchemeButNoHost(std::string_view text);

// A URL read loosely, only to find what must not be shown; nothing read
// this way is ever sent. After leading blanks and control bytes, a scheme
// counts only when ":" and a slash or backslash follow it; the slashes are
// skipped, the user information runs to the last "@" of the text (so that
// a password holding "#", "/", "?" or "@" stays whole), and the host runs
// from there to the first "/", "?", "#", "\\", blank or control byte.
struct LooseUrl {
  std::string_view scheme;  // as written; empty when there is none
  std::optional<std::string_view> user_info;  // set when the text has an "@"
  std::string_view host;    // with its port, as written; may be empty

  // The part of `user_info` after its first ":", when it has one.
  std::optional<std::string_view> Password() const;
};
LooseUrl ReadLoosely(std::string_view text);

// `url` in a form that may be shown in a log line: without an "@" it holds no
// user information and is shown as written. Otherwise, when it parses
// (ParseUrl, with a host), it is shown as written with the password of its
// user information, read loosely as above, replaced by `mask`; a URL whose
// path, query or fragment holds an "@" with a ":" before it is therefore
// masked up to that "@". When it does not parse it is shown as its scheme
// and host only ("http://host:port"), or as "<unparsable URL>" when there is
// no host. Never fails; pure and thread-safe.
std::string MaskUrl(std::string_view url, std::string_view mask);

// MaskUrl with the mask of the HTTP layer's error texts, "***": how an
// error names a request URL or a Location that did not parse.
std::string DisplayUrl(std::string_view url);

// The same as DisplayUrl (declared in client.h as well).
std::string RedactUrl(const std::string& url);

}  // namespace platform::http

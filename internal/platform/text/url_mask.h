// What may be shown of a URL in a log line, an error text or a job's
// rendering: the URL without its password. The URL is read loosely here, as
// text; whether it is well formed is the URL parser's word (http/url.h),
// which the caller passes in, so that this stays free of any parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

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
// The views point into `text`. Pure and thread-safe.
LooseUrl ReadLoosely(std::string_view text);

// Whether a URL is well formed and names a host, by the URL parser's rules.
using UrlCheck = bool (*)(std::string_view url);

// `url` in a form that may be shown: without an "@" it holds no user
// information and is shown as written. Otherwise, when `well_formed(url)`,
// it is shown as written with the password of its user information, read
// loosely as above, replaced by `mask`; a URL whose path, query or fragment
// holds an "@" with a ":" before it is therefore masked up to that "@".
// When it is not well formed it is shown as its scheme and host only
// ("http://host:port"), or as "<unparsable URL>" when there is no host.
// `well_formed` is asked only for a URL with an "@". Never fails; pure and
// thread-safe when `well_formed` is.
std::string MaskUrl(std::string_view url, std::string_view mask, UrlCheck well_formed);

}  // namespace platform::text

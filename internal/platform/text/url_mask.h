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

// The authority of `url` as the URL parser reads it: what stands between
// "://" and the first "/", "?" or "#" after it; empty when there is no
// "://". Its user information, when it has any, ends at its last "@", and
// the host that a connection goes to follows. Pure and thread-safe.
std::string_view StrictAuthority(std::string_view url);

// Whether `host` (with its port) is written as host names and IPv4 and
// IPv6 addresses are: only letters, digits, "-", ".", "_", ":" and brackets,
// and not empty. A host read from an authority that fails this is most
// likely a piece of a password holding "@". Pure and thread-safe.
bool LooksLikeHost(std::string_view host);

// Whether a URL is well formed and names a host, by the URL parser's rules.
using UrlCheck = bool (*)(std::string_view url);

// `url` in a form that may be shown: without an "@" it holds no user
// information and is shown as written. Otherwise, when `well_formed(url)`,
// it is shown as written with a password replaced by `mask`. When the
// authority (StrictAuthority) holds user information with a password, that
// password, which is the one sent, so that the host the connection goes to
// shows; and when the user information read loosely as above runs on past
// the authority to an "@" in the path, query or fragment, that part too,
// after the "/", "?" or "#" that begins it ("http://u:***@127.0.0.1:1/***@b").
// A host that does not look like one (LooksLikeHost) is then taken for a
// piece of the password, hidden with it to that "@".
// Otherwise the password read loosely: "http://u:1#x@h" reads as host u and
// port 1, and most likely holds a password with a "#" ("http://u:***@h").
// When it is not well formed it is shown as its scheme and host only
// ("http://host:port"), or as "<unparsable URL>" when there is no host.
// `well_formed` is asked only for a URL with an "@". Never fails; pure and
// thread-safe when `well_formed` is.
std::string MaskUrl(std::string_view url, std::string_view mask, UrlCheck well_formed);

}  // namespace platform::text

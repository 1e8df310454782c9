#include "internal/platform/text/url_mask.h"

#include "internal/platform/text/ascii.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform::text {
namespace {

constexpr std::string_view kUnparsable = "<unparsable URL>";

bool IsBlankOrControl(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
}

}  // namespace

std::optional<std::string_view> LooseUrl::Password() const {
  if (!user_info) return std::nullopt;
  const size_t colon = user_info->find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return user_info->substr(colon + 1);
}

LooseUrl ReadLoosely(std::string_view text) {
  LooseUrl loose;
  size_t i = 0;
  while (i < text.size() && IsBlankOrControl(text[i])) ++i;
  if (i < text.size() && IsAsciiAlpha(text[i])) {
    size_t j = i + 1;
    while (j < text.size() && (IsAsciiAlnum(text[j]) || text[j] == '+' || text[j] == '-' ||
                               text[j] == '.')) {
      ++j;
    }
    if (j + 1 < text.size() && text[j] == ':' && (text[j + 1] == '/' || text[j + 1] == '\\')) {
      loose.scheme = text.substr(i, j - i);
      i = j + 1;
    }
  }
  while (i < text.size() && (text[i] == '/' || text[i] == '\\')) ++i;
  std::string_view rest = text.substr(i);
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) {
    loose.user_info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
  }
  size_t host_end = 0;
  while (host_end < rest.size() && !IsBlankOrControl(rest[host_end]) &&
         std::string_view("/?#\\").find(rest[host_end]) == std::string_view::npos) {
    ++host_end;
  }
  loose.host = rest.substr(0, host_end);
  return loose;
}

std::string_view StrictAuthority(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::string_view rest = url.substr(scheme_end + 3);
  return rest.substr(0, rest.find_first_of("/?#"));
}

bool LooksLikeHost(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return IsAsciiAlnum(c) || std::string_view("-._:[]").find(c) != std::string_view::npos;
  });
}

namespace {

// The spans of a well-formed `url` that MaskUrl hides, as [from, to) offsets,
// in order and apart.
std::vector<std::pair<size_t, size_t>> HiddenSpans(std::string_view url, const LooseUrl& loose) {
  const auto offset = [url](std::string_view part) {
    return static_cast<size_t>(part.data() - url.data());
  };
  std::vector<std::pair<size_t, size_t>> spans;
  const std::optional<std::string_view> loose_password = loose.Password();
  const std::string_view authority = StrictAuthority(url);  // a view into `url`
  const size_t at = authority.rfind('@');
  const size_t colon =
      at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) {
    // No password is sent: hide what the loose reading takes for one.
    if (loose_password) {
      spans.emplace_back(offset(*loose_password), offset(*loose_password) + loose_password->size());
    }
    return spans;
  }
  // The password that is sent, and the host after it shows. Both readings
  // begin the password at the same ":"; when the loose one runs on past the
  // authority, to an "@" in the path, query or fragment, that part is most
  // likely the rest of a password holding "/", "?" or "#", and is hidden
  // after the character that begins it.
  const size_t from = offset(authority) + colon + 1;
  const size_t authority_end = offset(authority) + authority.size();
  const size_t loose_end =
      loose_password ? offset(*loose_password) + loose_password->size() : authority_end;
  if (loose_end > authority_end && !LooksLikeHost(authority.substr(at + 1))) {
    // What the parser takes for the host cannot name one: it is a piece of
    // the password, which runs to the later "@".
    spans.emplace_back(from, loose_end);
    return spans;
  }
  spans.emplace_back(from, offset(authority) + at);
  if (loose_end > authority_end) spans.emplace_back(authority_end + 1, loose_end);
  return spans;
}

}  // namespace

std::string MaskUrl(std::string_view url, std::string_view mask, UrlCheck well_formed) {
  if (url.find('@') == std::string_view::npos) return std::string(url);
  const LooseUrl loose = ReadLoosely(url);
  if (well_formed(url)) {
    std::string out;
    size_t shown = 0;
    for (const auto& [from, to] : HiddenSpans(url, loose)) {
      out += url.substr(shown, from - shown);
      out += mask;
      shown = to;
    }
    out += url.substr(shown);
    return out;
  }
  // A port alone (":80") is no host.
  if (loose.scheme.empty() || loose.host.empty() || loose.host.front() == ':') {
    return std::string(kUnparsable);
  }
  std::string out(loose.scheme);
  out += "://";
  out += loose.host;
  return out;
}

}  // namespace platform::text

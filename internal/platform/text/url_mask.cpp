#include "internal/platform/text/url_mask.h"

#include "internal/platform/text/ascii.h"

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

std::string MaskUrl(std::string_view url, std::string_view mask, UrlCheck well_formed) {
  if (url.find('@') == std::string_view::npos) return std::string(url);
  const LooseUrl loose = ReadLoosely(url);
  if (well_formed(url)) {
    const std::optional<std::string_view> password = loose.Password();
    if (!password) return std::string(url);
    // Both views point into `url`: keep what lies around the password.
    const size_t from = static_cast<size_t>(password->data() - url.data());
    const size_t to = from + password->size();
    std::string out(url.substr(0, from));
    out += mask;
    out += url.substr(to);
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

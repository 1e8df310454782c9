#include "internal/platform/http/url.h"

#include <curl/curl.h>

#include <memory>

#include "internal/platform/http/client.h"

namespace platform::http {
namespace {

// Accept any scheme so that "ftp://x" fails later with a clear message
// instead of here as a parse error.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;

struct CurluDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using CurluPtr = std::unique_ptr<CURLU, CurluDeleter>;

std::optional<std::string> GetPart(CURLU* u, CURLUPart part, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(u, part, &value, flags) != CURLUE_OK || value == nullptr) {
    return std::nullopt;
  }
  std::string out(value);
  curl_free(value);
  return out;
}

std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

Result<Url> FromHandle(CURLU* u) {
  Url url;
  url.text = GetPart(u, CURLUPART_URL, 0).value_or("");
  url.scheme = Lower(GetPart(u, CURLUPART_SCHEME, 0).value_or(""));
  url.host = Lower(GetPart(u, CURLUPART_HOST, 0).value_or(""));
  url.port = GetPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  url.user = GetPart(u, CURLUPART_USER, CURLU_URLDECODE);
  url.password = GetPart(u, CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (url.password && !url.user) url.user = std::string();

  // Strip what must not reach the wire or a Referer.
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  url.without_user = GetPart(u, CURLUPART_URL, 0).value_or(url.text);
  return url;
}

// What ParseUrl gives for a URL without a host: only enough for the
// caller to reject it by its scheme or its missing host; nothing of it is
// ever sent.
Url HostlessUrl(std::string_view text) {
  Url url;
  url.text = std::string(text);
  url.scheme = Lower(std::string(text.substr(0, text.find(':'))));
  return url;
}

}  // namespace

bool HasSchemeButNoHost(std::string_view text) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ':'
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !is_alpha(text.front())) return false;
  size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                             text[i] == '+' || text[i] == '-' || text[i] == '.')) {
    ++i;
  }
  if (i == text.size() || text[i] != ':') return false;
  std::string_view rest = text.substr(i + 1);
  if (!rest.starts_with("//")) return true;
  std::string_view authority = rest.substr(2, rest.find_first_of("/?#", 2) - 2);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) return false;  // an IPv6 literal
  return authority.substr(0, authority.find(':')).empty();
}

Result<Url> ParseUrl(std::string_view text) {
  // libcurl reads a C string: it would parse only what comes before a NUL.
  if (text.find('\0') != std::string_view::npos) {
    return Fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  if (HasSchemeButNoHost(text)) return HostlessUrl(text);
  CurluPtr u(curl_url());
  if (!u) return Fail("out of memory");
  const std::string owned(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return FromHandle(u.get());
}

Result<Url> ResolveUrl(const Url& base, std::string_view ref) {
  if (ref.find('\0') != std::string_view::npos) {
    return Fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  if (HasSchemeButNoHost(ref)) return HostlessUrl(ref);
  CURLU* raw = curl_url();
  if (!raw) return Fail("out of memory");
  CurluPtr u(raw);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.text.c_str(), kParseFlags);
  if (rc == CURLUE_OK) {
    const std::string owned(ref);
    rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
  }
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return FromHandle(u.get());
}

namespace {

constexpr std::string_view kUnparsable = "<unparsable URL>";

bool IsBlankOrControl(char c) {
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
}

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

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
  if (i < text.size() && IsAlpha(text[i])) {
    size_t j = i + 1;
    while (j < text.size() && (IsAlpha(text[j]) || (text[j] >= '0' && text[j] <= '9') ||
                               text[j] == '+' || text[j] == '-' || text[j] == '.')) {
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

std::string MaskUrl(std::string_view url, std::string_view mask) {
  if (url.find('@') == std::string_view::npos) return std::string(url);
  const LooseUrl loose = ReadLoosely(url);
  auto parsed = ParseUrl(url);
  if (parsed && !parsed->host.empty()) {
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

std::string DisplayUrl(std::string_view url) { return MaskUrl(url, "***"); }

std::string RedactUrl(const std::string& url) { return DisplayUrl(url); }

}  // namespace platform::http

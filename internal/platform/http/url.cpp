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
  if (HasSchemeButNoHost(text)) return HostlessUrl(text);
  CurluPtr u(curl_url());
  if (!u) return Fail("out of memory");
  const std::string owned(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), kParseFlags);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return FromHandle(u.get());
}

Result<Url> ResolveUrl(const Url& base, std::string_view ref) {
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

std::string RedactUrl(const std::string& url) {
  // Textual, so that it also works on a URL that does not parse and leaves
  // every other byte as written.
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return url;
  const size_t auth_start = scheme_end + 3;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string::npos) auth_end = url.size();
  const size_t at = url.rfind('@', auth_end == 0 ? 0 : auth_end - 1);
  if (at == std::string::npos || at < auth_start) return url;
  const size_t colon = url.find(':', auth_start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "***" + url.substr(at);
}

}  // namespace platform::http

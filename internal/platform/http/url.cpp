#include "internal/platform/http/url.h"

#include <curl/curl.h>

#include <memory>

#include "internal/platform/text/ascii.h"
#include "internal/platform/text/url_mask.h"

namespace platform::http {
namespace {

// Accept any scheme so that "ftp://x" fails later with a clear message
// instead of here as a parse error.
constexpr unsigned kParseFlags = CURLU_NON_SUPPORT_SCHEME;
// A URL's text keeps its path as written: removing dot segments from a path
// that holds an "@" ("/x:pw/@/../") could move a piece of a password past
// the last "@", where no masking looks for one. libcurl removes them itself
// when it sends the request; what it sends, and a Referer, use the form
// without them.
constexpr unsigned kAsWritten = kParseFlags | CURLU_PATH_AS_IS;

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

Result<Url> FromHandle(CURLU* u) {
  Url url;
  url.text = GetPart(u, CURLUPART_URL, 0).value_or("");
  url.scheme = text::AsciiLower(GetPart(u, CURLUPART_SCHEME, 0).value_or(""));
  url.host = text::AsciiLower(GetPart(u, CURLUPART_HOST, 0).value_or(""));
  url.port = GetPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  url.user = GetPart(u, CURLUPART_USER, CURLU_URLDECODE);
  url.password = GetPart(u, CURLUPART_PASSWORD, CURLU_URLDECODE);
  if (url.password && !url.user) url.user = std::string();
  url.path = GetPart(u, CURLUPART_PATH, 0).value_or("/");
  url.query = GetPart(u, CURLUPART_QUERY, 0).value_or("");

  // Strip what must not reach the wire or a Referer.
  curl_url_set(u, CURLUPART_USER, nullptr, 0);
  curl_url_set(u, CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u, CURLUPART_OPTIONS, nullptr, 0);
  curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
  url.without_user = GetPart(u, CURLUPART_URL, 0).value_or(url.text);
  if (url.path.find("/.") != std::string::npos) {
    // The form with dot segments removed, as libcurl sends it.
    CurluPtr sent(curl_url());
    if (sent && curl_url_set(sent.get(), CURLUPART_URL, url.without_user.c_str(), kParseFlags) ==
                    CURLUE_OK) {
      url.without_user = GetPart(sent.get(), CURLUPART_URL, 0).value_or(url.without_user);
    }
  }
  return url;
}

// What ParseUrl gives for a URL without a host: only enough for the
// caller to reject it by its scheme or its missing host; nothing of it is
// ever sent.
Url HostlessUrl(std::string_view text) {
  Url url;
  url.text = std::string(text);
  url.scheme = text::AsciiLower(std::string(text.substr(0, text.find(':'))));
  return url;
}

}  // namespace

bool HasSchemeButNoHost(std::string_view text) {
  // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ':'
  if (text.empty() || !text::IsAsciiAlpha(text.front())) return false;
  size_t i = 1;
  while (i < text.size() && (text::IsAsciiAlnum(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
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

namespace {

// libcurl takes any run of letters, digits, "+", "-" and "." before a ":"
// for a scheme, "-p:" or "1:" too; a scheme starts with a letter. Taking
// such a text for a URL would let libcurl's form of it move a password
// into the path, where no masking looks for one.
bool HasBadScheme(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text::IsAsciiAlnum(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  return i > 0 && i < text.size() && text[i] == ':' && !text::IsAsciiAlpha(text[0]);
}

}  // namespace

// The handle of a URL that has a host and holds no NUL byte.
Result<CurluPtr> Handle(std::string_view text) {
  // libcurl reads a C string: it would parse only what comes before a NUL.
  if (text.find('\0') != std::string_view::npos) {
    return Fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  if (HasBadScheme(text)) return Fail(curl_url_strerror(CURLUE_BAD_SCHEME));
  CurluPtr u(curl_url());
  if (!u) return Fail("out of memory");
  const std::string owned(text);
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), kAsWritten);
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return u;
}

Result<Url> ParseUrl(std::string_view text) {
  if (HasSchemeButNoHost(text) && text.find('\0') == std::string_view::npos) {
    return HostlessUrl(text);
  }
  CurluPtr u = TRY(Handle(text));
  return FromHandle(u.get());
}

Result<Url> ParseUrlWithHost(std::string_view text) {
  if (HasSchemeButNoHost(text)) return Fail(curl_url_strerror(CURLUE_NO_HOST));
  return ParseUrl(text);
}

Result<std::string> WithPath(std::string_view text, std::string_view path, bool keep_query) {
  if (HasSchemeButNoHost(text)) return Fail(curl_url_strerror(CURLUE_NO_HOST));
  CurluPtr u = TRY(Handle(text));
  const std::string owned(path);
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_PATH, owned.c_str(), 0);
      rc != CURLUE_OK) {
    return Fail(curl_url_strerror(rc));
  }
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (!keep_query) curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  char* raw = nullptr;
  if (const CURLUcode rc = curl_url_get(u.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) {
    return Fail(curl_url_strerror(rc));
  }
  std::string out(raw);
  curl_free(raw);
  return out;
}

Result<Url> ResolveUrl(const Url& base, std::string_view ref) {
  if (ref.find('\0') != std::string_view::npos) {
    return Fail(curl_url_strerror(CURLUE_MALFORMED_INPUT));
  }
  if (HasSchemeButNoHost(ref)) return HostlessUrl(ref);
  if (HasBadScheme(ref)) return Fail(curl_url_strerror(CURLUE_BAD_SCHEME));
  CURLU* raw = curl_url();
  if (!raw) return Fail("out of memory");
  CurluPtr u(raw);
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base.text.c_str(), kAsWritten);
  if (rc == CURLUE_OK) {
    const std::string owned(ref);
    rc = curl_url_set(u.get(), CURLUPART_URL, owned.c_str(), kAsWritten);
  }
  if (rc != CURLUE_OK) return Fail(curl_url_strerror(rc));
  return FromHandle(u.get());
}

bool IsWellFormed(std::string_view text) {
  auto parsed = ParseUrl(text);
  return parsed && !parsed->host.empty();
}

std::string MaskUrl(std::string_view url, std::string_view mask) {
  return text::MaskUrl(url, mask, IsWellFormed);
}

std::string DisplayUrl(std::string_view url) { return MaskUrl(url, "***"); }

}  // namespace platform::http

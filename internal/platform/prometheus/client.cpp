#include "internal/platform/prometheus/client.h"

#include <curl/curl.h>

#include <memory>

#include "internal/platform/http/url.h"

namespace platform::prometheus {
namespace {

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlFree>;

std::unexpected<Error> ParseError(CURLUcode code) {
  return Fail(std::string("parse Prometheus address: ") + curl_url_strerror(code));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: '+' is a blank, %XX a byte; a '%' that starts no valid
// escape is kept as it stands.
std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<FormField> ParseQueryPart(std::string_view query) {
  std::vector<FormField> fields;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      fields.push_back(FormField{Unescape(piece), ""});
    } else {
      fields.push_back(FormField{Unescape(piece.substr(0, eq)), Unescape(piece.substr(eq + 1))});
    }
  }
  return fields;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  if (segments.empty()) return "/";
  std::string out;
  for (const std::string_view segment : segments) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

Result<Client> NewClient(std::string_view address) {
  UrlHandle url(curl_url());
  if (!url) return Fail("parse Prometheus address: out of memory");
  // libcurl would take "prom" for the host of "http:///prom" or
  // "http:/prom"; such an address has none.
  if (http::HasSchemeButNoHost(address)) return ParseError(CURLUE_NO_HOST);
  // libcurl reads a C string: it would take what comes before a NUL for the
  // whole address.
  if (address.find('\0') != std::string_view::npos) return ParseError(CURLUE_MALFORMED_INPUT);
  // Any scheme that parses is accepted here; the HTTP layer reports the
  // ones it cannot speak when the query is sent.
  const std::string text(address);
  if (const CURLUcode rc =
          curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return ParseError(rc);
  }

  std::string path = "/";
  {
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PATH, &raw, 0) == CURLUE_OK && raw) {
      CurlText owned(raw);
      path = raw;
    }
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string endpoint = CleanPath(path + "/api/v1/query");

  Client client;
  std::string query;
  {
    char* raw = nullptr;
    if (curl_url_get(url.get(), CURLUPART_QUERY, &raw, 0) == CURLUE_OK && raw) {
      CurlText owned(raw);
      query = raw;
    }
  }
  client.address_fields = ParseQueryPart(query);

  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_PATH, endpoint.c_str(), 0);
      rc != CURLUE_OK) {
    return ParseError(rc);
  }
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);

  auto whole = [&](std::string& out) -> Status {
    char* raw = nullptr;
    if (const CURLUcode rc = curl_url_get(url.get(), CURLUPART_URL, &raw, 0); rc != CURLUE_OK) {
      return ParseError(rc);
    }
    CurlText owned(raw);
    out = raw;
    return {};
  };
  TRY(whole(client.post_url));
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  TRY(whole(client.get_url));
  return client;
}

}  // namespace platform::prometheus

#include "internal/platform/prometheus/client.h"

#include <string>
#include <utility>

#include "internal/platform/engine/thread_memo.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/form.h"

namespace platform::prometheus {
namespace {

std::unexpected<Error> ParseError(const Error& cause) {
  return Fail("parse Prometheus address: " + cause.text);
}

// Form decoding: '+' is a blank, %XX a byte; a '%' that starts no valid
// escape is kept as it stands.
std::string Unescape(std::string_view text) { return text::PercentDecode(text, true); }

std::vector<FormField> ParseQueryPart(std::string_view query) {
  std::vector<FormField> fields;
  for (const text::QueryField& f : text::SplitQuery(query)) {
    fields.push_back(FormField{Unescape(f.name), f.value ? Unescape(*f.value) : ""});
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

namespace {

Result<Client> MakeClient(std::string_view address) {
  // Any scheme that parses is accepted here; the HTTP layer reports the
  // ones it cannot speak when the query is sent.
  auto url = http::ParseUrlWithHost(address);
  if (!url) return ParseError(url.error());
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string endpoint = CleanPath(path + "/api/v1/query");

  Client client;
  client.address_fields = ParseQueryPart(url->query);
  auto post_url = http::WithPath(address, endpoint, /*keep_query=*/true);
  if (!post_url) return ParseError(post_url.error());
  client.post_url = std::move(*post_url);
  auto get_url = http::WithPath(address, endpoint, /*keep_query=*/false);
  if (!get_url) return ParseError(get_url.error());
  client.get_url = std::move(*get_url);
  return client;
}

}  // namespace

Result<Client> NewClient(std::string_view address) {
  // Every run of an entry makes the client of the same address: it is made
  // once per thread rather than parsed three times a run.
  struct ClientTag {};
  return engine::Memoized<ClientTag, Client>(address, MakeClient);
}

}  // namespace platform::prometheus

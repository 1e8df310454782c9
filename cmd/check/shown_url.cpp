/*
 * Masks the secrets of an address in two separate steps, both of which keep the surrounding text
 * as written. The password goes first; the query step takes that result and replaces the values.
 */
#include "cmd/check/shown_url.h"

#include <algorithm>

#include "internal/appconfig/render.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/url_mask.h"

namespace check {

std::string ShownUrl(std::string_view url) {
  if (platform::http::ParseUrlWithHost(url)) return appconfig::MaskUrlPassword(url);
  const std::optional<std::string_view> password = platform::text::ReadLoosely(url).Password();
  if (!password) return std::string(url);
  // The password is a view into `url`, so the distance between the two pointers is its offset.
  const std::size_t at = static_cast<std::size_t>(password->data() - url.data());
  return std::string(url.substr(0, at)) + "********" + std::string(url.substr(at + password->size()));
}

std::string MaskQueryValues(std::string_view shown) {
  const std::size_t q = shown.find('?');
  if (q == std::string_view::npos) return std::string(shown);
  // Without a "#", find gives npos and the minimum makes the query run to the end.
  const std::size_t end = std::min(shown.find('#', q), shown.size());
  std::string out(shown.substr(0, q + 1));
  const std::string_view query = shown.substr(q + 1, end - q - 1);
  std::size_t from = 0;
  // Empty parts add nothing but their "&" is kept: "a=1&b&" becomes "a=***&***&". The last part
  // ends at query.size(), so `from` then passes it and the loop stops.
  while (from <= query.size()) {
    const std::size_t amp = std::min(query.find('&', from), query.size());
    const std::string_view part = query.substr(from, amp - from);
    const std::size_t eq = part.find('=');
    if (!part.empty()) {
      out += eq == std::string_view::npos ? std::string("***")
                                          : std::string(part.substr(0, eq + 1)) + "***";
    }
    if (amp < query.size()) out += '&';
    from = amp + 1;
  }
  out += shown.substr(end);
  return out;
}

}  // namespace check

#include "cmd/check/shown_url.h"

#include "internal/appconfig/render.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/url_mask.h"

namespace check {

std::string ShownUrl(std::string_view url) {
  if (platform::http::ParseUrlWithHost(url)) return appconfig::MaskUrlPassword(url);
  const std::optional<std::string_view> password = platform::text::ReadLoosely(url).Password();
  if (!password) return std::string(url);
  const std::size_t at = static_cast<std::size_t>(password->data() - url.data());
  return std::string(url.substr(0, at)) + "********" + std::string(url.substr(at + password->size()));
}

}  // namespace check

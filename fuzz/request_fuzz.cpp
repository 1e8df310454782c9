// The /metrics endpoint's request parser on arbitrary heads: it returns a
// request or one of its two answers, never crashes, and what it returns
// holds: a token for a method, a path that starts with '/' and has no query.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/metrics/request.h"
#include "internal/platform/text/ascii.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view head(reinterpret_cast<const char*>(data), size);
  const auto req = platform::metrics::ParseRequest(head);
  if (!req) {
    const std::string_view text = req.error().text;
    if (text != "400 Bad Request" && text != "505 HTTP Version Not Supported") std::abort();
    return 0;
  }
  if (!platform::text::IsToken(req->method)) std::abort();
  if (!req->path.starts_with('/') || req->path.find('?') != std::string_view::npos) std::abort();
  if (head.find(req->path) == std::string_view::npos) std::abort();
  return 0;
}

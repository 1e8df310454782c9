// gzip (RFC 1952) of a whole body, for answers to clients that send
// "Accept-Encoding: gzip".
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/error/result.h"

namespace platform::metrics {

// `data` compressed at zlib's fastest level: the exposition is repetitive
// text, which that level already shrinks about tenfold at a fraction of the
// time of the default level. Returns the gzip stream, or zlib's reason
// (out of memory). Thread-safe.
[[nodiscard]] Result<std::string> Gzip(std::string_view data);

}  // namespace platform::metrics

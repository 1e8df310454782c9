#include "internal/platform/metrics/gzip.h"

#include <algorithm>
#include <climits>

#include <zlib.h>

namespace platform::metrics {

Result<std::string> Gzip(std::string_view data) {
  z_stream z{};
  // 15 bits of window, plus 16: a gzip header and trailer around the stream.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(std::string("gzip: ") + (z.msg != nullptr ? z.msg : "cannot start"));
  }
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  int rc = Z_OK;
  // avail_in and avail_out are 32-bit: a body above 4 GiB goes in slices.
  while (rc == Z_OK) {
    const size_t in_left = data.size() - z.total_in;
    const size_t out_left = out.size() - z.total_out;
    z.avail_in = static_cast<uInt>(std::min<size_t>(in_left, UINT_MAX));
    z.avail_out = static_cast<uInt>(std::min<size_t>(out_left, UINT_MAX));
    rc = deflate(&z, z.avail_in == in_left ? Z_FINISH : Z_NO_FLUSH);
  }
  const size_t size = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail("gzip: deflate failed");
  out.resize(size);
  return out;
}

}  // namespace platform::metrics

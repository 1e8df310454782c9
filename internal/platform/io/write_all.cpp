/*
 * Loops over write(2), dropping the accepted bytes from the front of the view until it is empty or
 * a call fails.
 */
#include "internal/platform/io/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform::io {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace platform::io

// Writing a whole buffer to a descriptor, for the lines and documents this
// system hands to standard output and standard error.
#pragma once

#include <string_view>

namespace platform::io {

// Writes all of `bytes` to `fd`: one write(2) unless the kernel takes only
// part, then more for the rest; a write interrupted by a signal is tried
// again. Any other failure ends it quietly with the rest unwritten: its
// callers are the ones that report errors and have nowhere left to report
// their own. Does not serialise concurrent callers on one descriptor.
void WriteAll(int fd, std::string_view bytes);

}  // namespace platform::io

#include "internal/platform/io/read_file.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string_view>

#include "internal/platform/text/ascii.h"

namespace platform::io {
namespace {

// A regular file is read in one call for its bytes and one that finds its
// end; this is the first piece of one whose size stat does not tell.
constexpr std::size_t kFirstPiece = 4096;

std::unexpected<ReadFailure> Failure(ReadFault fault, std::string reason = {}) {
  return std::unexpected(ReadFailure{fault, std::move(reason)});
}

// The system's wording of `err`, in lower case.
std::string Reason(int err) {
  char buf[256];
  return text::AsciiLower(strerror_r(err, buf, sizeof buf));
}

// What the file is when it is no regular file; empty for a regular one.
std::string_view NotRegular(mode_t mode) {
  if (S_ISREG(mode)) return {};
  if (S_ISFIFO(mode)) return "is a FIFO, not a regular file";
  if (S_ISSOCK(mode)) return "is a socket, not a regular file";
  if (S_ISCHR(mode)) return "is a character device, not a regular file";
  if (S_ISBLK(mode)) return "is a block device, not a regular file";
  return "is not a regular file";
}

// The file systems whose files the kernel makes up at each read.
struct KernelFileSystem {
  decltype(statfs::f_type) magic;
  std::string_view refusal;
};
constexpr KernelFileSystem kKernelFileSystems[] = {
    {PROC_SUPER_MAGIC, "is on procfs, not a regular file"},
    {SYSFS_MAGIC, "is on sysfs, not a regular file"},
    {DEBUGFS_MAGIC, "is on debugfs, not a regular file"},
    {TRACEFS_MAGIC, "is on tracefs, not a regular file"},
    {SECURITYFS_MAGIC, "is on securityfs, not a regular file"},
    {CGROUP_SUPER_MAGIC, "is on a cgroup file system, not a regular file"},
    {CGROUP2_SUPER_MAGIC, "is on a cgroup file system, not a regular file"},
};

std::expected<std::string, ReadFailure> ReadOpen(int fd, std::size_t max_bytes) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failure(ReadFault::kRead, Reason(errno));
  if (S_ISDIR(st.st_mode)) return Failure(ReadFault::kDirectory);
  if (const std::string_view what = NotRegular(st.st_mode); !what.empty()) {
    return Failure(ReadFault::kNotStored, std::string(what));
  }
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return Failure(ReadFault::kRead, Reason(errno));
  for (const KernelFileSystem& k : kKernelFileSystems) {
    if (fs.f_type == k.magic) return Failure(ReadFault::kNotStored, std::string(k.refusal));
  }
  // The size only shapes the buffer; what counts against the bound is what
  // read gives.
  const std::size_t cap = max_bytes + 1;
  const std::size_t sized = st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : kFirstPiece;
  std::string bytes(std::min(sized, cap), '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) {
      if (used == cap) return Failure(ReadFault::kTooLarge);
      bytes.resize(std::min(std::max(used * 2, kFirstPiece), cap));
    }
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Failure(ReadFault::kRead, Reason(errno));
    }
  }
  bytes.resize(used);
  return bytes;
}

}  // namespace

std::expected<std::string, ReadFailure> ReadFile(const std::string& path, std::size_t max_bytes) {
  // Looked at before the open too: opening a device may act on it (a
  // watchdog starts counting), and a socket does not open at all.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    if (const std::string_view what = NotRegular(st.st_mode); !what.empty()) {
      return Failure(ReadFault::kNotStored, std::string(what));
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Failure(ReadFault::kOpen, Reason(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  try {
    return ReadOpen(fd, max_bytes);
  } catch (const std::bad_alloc&) {
    return Failure(ReadFault::kRead, Reason(ENOMEM));
  }
}

}  // namespace platform::io

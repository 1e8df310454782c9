// Reading a small file whole: the configuration file and the password files.
// The open never waits (a FIFO that nobody writes, a terminal), only files
// stored on a file system are read, and the bound is counted in the bytes
// that arrive, since a kernel file's size says nothing of what it gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace platform::io {

// Why ReadFile gave no bytes. The caller words the failure in its own frame.
enum class ReadFault : std::uint8_t {
  kOpen,       // open(2) failed
  kDirectory,  // the path names a directory
  kNotStored,  // a FIFO, a socket, a device, or a file of a kernel file system
  kRead,       // fstat(2) or read(2) failed, or memory ran out
  kTooLarge,   // more than the caller's bound
};

struct ReadFailure {
  ReadFault fault = ReadFault::kOpen;
  // kOpen and kRead: the system's wording in lower case ("no such file or
  // directory", "permission denied", "cannot allocate memory").
  // kNotStored: what the file is, as "is a FIFO, not a regular file" or
  // "is on procfs, not a regular file". Empty for the other faults.
  std::string reason;
};

// Reads the file at `path` (relative to the working directory) to its end.
// It is opened read-only without blocking, without becoming the process's
// terminal and closed on exec; a symbolic link is followed, so a link to a
// regular file reads as that file. Only a regular file on a file system that
// stores its files is read: a FIFO, a socket, a device, and any file of
// procfs, sysfs, debugfs, tracefs, securityfs or a cgroup file system is
// refused before its first byte (the kernel writes those as they are read,
// and reports a size of 0 or 4096 whatever they hold). Returns the bytes, at
// most `max_bytes` of them; a file that gives one byte more fails with
// kTooLarge, however large stat calls it. Thread-safe; blocks only on the
// disk.
[[nodiscard]] std::expected<std::string, ReadFailure> ReadFile(const std::string& path,
                                                               std::size_t max_bytes);

}  // namespace platform::io

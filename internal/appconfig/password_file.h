// Passwords kept in files ("passwordFile" in an export target's auth): where
// the file is and how it is read (which source a target's basic
// authorization takes is judged with the target, exporter/target.h). The file is read anew at each delivery, so that a
// rotated password takes effect at the next run without a restart. Every
// function is thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/appconfig/config.h"
#include "internal/platform/error/result.h"

namespace appconfig {

// The most bytes a password file may hold. A password is a line of text,
// far below this; a larger file is the wrong file (a log, a key store), and
// reading it whole at every delivery would cost the loop for nothing.
inline constexpr std::size_t kMaxPasswordFileBytes = 64 * 1024;

// Takes every export target's PasswordFile that is relative from the
// directory of `config_path` (itself as given on the command line), made
// absolute, so that the service finds the file whatever its working
// directory. Absolute and empty ones stay as they are.
void ResolvePasswordFiles(AppConfig& config, std::string_view config_path);

// The password in the file at `path`: its bytes without one trailing line
// feed or carriage return and line feed; nothing else is taken off. The file
// is read as platform/io/read_file.h reads (never waited on; a symbolic link
// to a regular file is that file). Fails, naming the path in double quotes
// and never what the file holds, with
//   "read password file \"<path>\": <the system's reason>"  (cannot open or
//                                    read; "no such file or directory")
//   "read password file \"<path>\": is a directory"
//   "read password file \"<path>\": is a FIFO, not a regular file"  (also a
//     socket, a character or block device, and "is on procfs, not a regular
//     file" for procfs, sysfs and the other kernel file systems: none is
//     opened for reading, so /proc/self/environ is never sent as a password)
//   "read password file \"<path>\": larger than 65536 bytes, the most a
//    password file may hold"  (counted in the bytes read)
//   "read password file \"<path>\": empty"  (nothing left once the line feed
//                                        is dropped: a file caught half
//                                        written, or the wrong file)
[[nodiscard]] platform::Result<std::string> ReadPasswordFile(const std::string& path);

// The failure of a target whose auth gives both a password and a password
// file: "auth of export target <url> gives both password and passwordFile",
// the target's URL shown with its password masked.
std::string BothPasswords(const ExportTarget& target);

}  // namespace appconfig

#include "internal/appconfig/password_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/platform/http/url.h"
#include "internal/platform/text/ascii.h"

namespace appconfig {
namespace {

constexpr std::string_view kMask = "********";

std::unexpected<platform::Error> Unreadable(const std::string& path, std::string_view reason) {
  return platform::Fail("read password file " + path + ": " + std::string(reason));
}

std::string Reason(int err) {
  char buf[256];
  return platform::text::AsciiLower(strerror_r(err, buf, sizeof buf));
}

void Resolve(std::vector<ExportTarget>& targets, const std::filesystem::path& dir) {
  for (ExportTarget& target : targets) {
    std::string& file = target.Auth.PasswordFile;
    if (file.empty() || file.front() == '/') continue;
    file = (dir / file).lexically_normal().string();
    // "." and "sub/.." name the directory itself, which normalises with a
    // slash at its end.
    if (file.size() > 1 && file.back() == '/') file.pop_back();
  }
}

}  // namespace

void ResolvePasswordFiles(AppConfig& config, std::string_view config_path) {
  std::filesystem::path dir = std::filesystem::path(config_path).parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // The working directory may have gone; a relative path is then the best
  // there is, and reading it names the fault.
  if (auto absolute = std::filesystem::absolute(dir, ec); !ec) dir = std::move(absolute);
  for (Link& link : config.Links) Resolve(link.ExportTargets, dir);
  for (CallStat& stat : config.CallStats) Resolve(stat.ExportTargets, dir);
}

platform::Result<std::string> ReadPasswordFile(const std::string& path) {
  // Non-blocking, so that a FIFO that nobody writes cannot hold the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Unreadable(path, Reason(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Unreadable(path, Reason(errno));
  if (S_ISDIR(st.st_mode)) return Unreadable(path, "is a directory");
  if (!S_ISREG(st.st_mode)) return Unreadable(path, "not a regular file");
  const std::string too_large = "larger than " + std::to_string(kMaxPasswordFileBytes) +
                                " bytes, the most a password file may hold";
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPasswordFileBytes) {
    return Unreadable(path, too_large);
  }
  // Sized by fstat, with one byte more to find the end; a file that grew
  // since is read on, up to one byte past the limit.
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  while (used <= kMaxPasswordFileBytes) {
    if (used == bytes.size()) bytes.resize(std::min(bytes.size() * 2, kMaxPasswordFileBytes + 1));
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return Unreadable(path, Reason(errno));
    }
  }
  if (used > kMaxPasswordFileBytes) return Unreadable(path, too_large);
  bytes.resize(used);
  if (bytes.ends_with("\r\n")) {
    bytes.resize(bytes.size() - 2);
  } else if (bytes.ends_with('\n')) {
    bytes.pop_back();
  }
  if (bytes.empty()) return Unreadable(path, "empty");
  return bytes;
}

std::string BothPasswords(const ExportTarget& target) {
  return "auth of export target " + platform::http::MaskUrl(target.Url, kMask) +
         " gives both password and passwordFile";
}

}  // namespace appconfig

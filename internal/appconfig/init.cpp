#include "internal/appconfig/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "internal/appconfig/decode.h"
#include "internal/appconfig/leader_election.h"
#include "internal/platform/text/ascii.h"

namespace appconfig {
namespace {

constexpr std::string_view kReadFailure =
    "failed to load read configuration file: ";

// The system's wording of `err`, in lower case ("no such file or directory").
std::string Reason(int err) {
  char buf[256];
  return platform::text::AsciiLower(strerror_r(err, buf, sizeof buf));
}

platform::Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return platform::Fail(std::string(kReadFailure) + "open " + path + ": " +
                          Reason(errno));
  }
  // A regular file is read with one read call for its bytes and one that
  // finds its end; other files grow the buffer as they go.
  std::size_t chunk = 64 * 1024;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    chunk = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string bytes;
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) bytes.resize(std::max(used * 2, used + chunk));
    const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
    if (n > 0) {
      used += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // A directory opens but has no bytes to read: it is an empty file here.
    if (errno == EISDIR) break;
    // Any other failure would leave a truncated file to decode.
    const int err = errno;
    ::close(fd);
    return platform::Fail(std::string(kReadFailure) + "read " + path + ": " +
                          Reason(err));
  }
  ::close(fd);
  bytes.resize(used);
  return bytes;
}

}  // namespace

platform::Result<AppConfig> Load(const std::string& path) {
  // Memory runs out in the reading or the decoding of a file too large for
  // the process's limits. The exception unwinds what was built, so that the
  // message can still be made.
  std::string bytes;
  try {
    bytes = TRY(ReadFile(path));
  } catch (const std::bad_alloc&) {
    return platform::Fail(std::string(kReadFailure) + "read " + path + ": " +
                          Reason(ENOMEM));
  }
  platform::Result<AppConfig> config;
  try {
    config = Decode(bytes);
  } catch (const std::bad_alloc&) {
    config = platform::Fail(Reason(ENOMEM));
  }
  if (!config) {
    return platform::Fail("failed to load unmarshal configuration file: " +
                          config.error().text);
  }
  if (!config->QueriesDepricated.empty()) {
    return platform::Fail("config error: queries should be renamed to links");
  }
  // The election's section is read apart from the tables; one that cannot
  // work stops the start like a file that cannot be read.
  auto election = DecodeLeaderElection(bytes);
  if (!election) return platform::Fail("config error: " + election.error().text);
  if (*election) {
    auto usable = CheckLeaderElection(**election);
    if (!usable) return platform::Fail("config error: " + usable.error().text);
    config->LeaderElection = std::move(*election);
  }
  return config;
}

platform::log::Level LogThreshold(std::string_view log_level) {
  using platform::log::Level;
  if (log_level == "debug") return Level::kDebug;
  if (log_level == "info") return Level::kInfo;
  if (log_level == "warn") return Level::kWarning;
  if (log_level == "error") return Level::kError;
  return Level::kInfo;
}

void Init(const std::string& path) {
  auto config = Load(path);
  if (!config) platform::log::PlainFatal(config.error().text);
  Config = std::move(*config);
  platform::log::SetThreshold(LogThreshold(Config.LogLevel));
}

}  // namespace appconfig

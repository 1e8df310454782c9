/*
 * Makes the relative password file paths of links and call stats absolute, and reads one such file
 * into a password or a failure text. Paths are settled in place in the configuration, against the
 * directory of the configuration file. Reading takes its path as given, so ResolvePasswordFiles
 * has to run first, as Run in load.cpp does right after decoding.
 */
#include "internal/appconfig/password_file.h"

#include <filesystem>

#include "internal/platform/http/url.h"
#include "internal/platform/io/read_file.h"
#include "internal/platform/text/quote.h"

namespace appconfig {
namespace {

constexpr std::string_view kMask = "********";

std::unexpected<platform::Error> Unreadable(const std::string& path, std::string_view reason) {
  return platform::Fail("read password file " + platform::text::Quote(path) + ": " +
                        std::string(reason));
}

void Resolve(std::vector<ExportTarget>& targets, const std::filesystem::path& dir) {
  for (ExportTarget& target : targets) {
    std::string& file = target.Auth.PasswordFile;
    if (file.empty() || file.front() == '/') continue;
    // Normalising works on the text alone and follows no symbolic link: with dir "/etc/app",
    // "../keys/pw" becomes "/etc/keys/pw" even if "app" is a link to elsewhere.
    file = (dir / file).lexically_normal().string();
    // "." and "sub/.." name the directory itself, which normalises with a
    // slash at its end.
    if (file.size() > 1 && file.back() == '/') file.pop_back();
  }
}

}  // namespace

void ResolvePasswordFiles(AppConfig& config, std::string_view config_path) {
  std::filesystem::path dir = std::filesystem::path(config_path).parent_path();
  // A bare "app.yaml" has an empty parent path; "." makes it name the working directory.
  if (dir.empty()) dir = ".";
  std::error_code ec;
  // The working directory may have gone; a relative path is then the best
  // there is, and reading it names the fault.
  if (auto absolute = std::filesystem::absolute(dir, ec); !ec) dir = std::move(absolute);
  // QueriesDepricated is left out because Run refuses a configuration that has any entry there.
  for (Link& link : config.Links) Resolve(link.ExportTargets, dir);
  for (CallStat& stat : config.CallStats) Resolve(stat.ExportTargets, dir);
}

platform::Result<std::string> ReadPasswordFile(const std::string& path) {
  using platform::io::ReadFault;
  auto read = platform::io::ReadFile(path, kMaxPasswordFileBytes);
  if (!read) {
    const platform::io::ReadFailure& failure = read.error();
    switch (failure.fault) {
      case ReadFault::kDirectory: return Unreadable(path, "is a directory");
      case ReadFault::kTooLarge:
        return Unreadable(path, "larger than " + std::to_string(kMaxPasswordFileBytes) +
                                    " bytes, the most a password file may hold");
      case ReadFault::kOpen:
      case ReadFault::kNotStored:
      case ReadFault::kRead: break;
    }
    return Unreadable(path, failure.reason);
  }
  std::string& bytes = *read;
  // The longer ending is tested first; otherwise "pw\r\n" would lose only its line feed and keep
  // "\r" in the password.
  if (bytes.ends_with("\r\n")) {
    bytes.resize(bytes.size() - 2);
  } else if (bytes.ends_with('\n')) {
    bytes.pop_back();
  }
  if (bytes.empty()) return Unreadable(path, "empty");
  return std::move(bytes);
}

std::string BothPasswords(const ExportTarget& target) {
  return "auth of export target " + platform::http::MaskUrl(target.Url, kMask) +
         " gives both password and passwordFile";
}

}  // namespace appconfig

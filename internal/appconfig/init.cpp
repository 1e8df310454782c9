#include "internal/appconfig/init.h"

#include <utility>

namespace appconfig {

platform::log::Level LogThreshold(std::string_view log_level) {
  using platform::log::Level;
  // In the order of kLogLevels.
  constexpr Level kThresholds[] = {Level::kDebug, Level::kInfo, Level::kWarning, Level::kError};
  static_assert(std::size(kThresholds) == std::size(kLogLevels));
  for (std::size_t i = 0; i < std::size(kLogLevels); ++i) {
    if (log_level == kLogLevels[i]) return kThresholds[i];
  }
  return Level::kInfo;
}

void Init(const std::string& path) {
  auto config = Load(path);
  if (!config) platform::log::PlainFatal(config.error().text);
  Config = std::move(*config);
  platform::log::SetThreshold(LogThreshold(Config.LogLevel));
}

}  // namespace appconfig

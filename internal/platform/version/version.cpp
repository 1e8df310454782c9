#include "internal/platform/version/version.h"

namespace platform {

std::string_view Version() { return P2K_VERSION; }

}  // namespace platform

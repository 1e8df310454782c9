// The release version of the programs, as the build defines it once for the
// whole project (the CMake project version). Thread-safe.
#pragma once

#include <string_view>

namespace platform {

// The version text, such as "0.2.0".
std::string_view Version();

}  // namespace platform

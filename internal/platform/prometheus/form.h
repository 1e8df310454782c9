// The form of one instant query.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/platform/prometheus/client.h"

namespace platform::prometheus {

// `query`, `time` (Unix seconds plus the nanoseconds / 1e9 as a double,
// written as a value text) and the address's own fields, keys sorted (values
// of one key in order), application/x-www-form-urlencoded. Pure.
std::string EncodeForm(const Client& client, std::string_view expr,
                       std::chrono::system_clock::time_point at);

}  // namespace platform::prometheus

// The text form of a sample's value, shared by both workers and by the
// query's `time` field.
#pragma once

#include <string>

namespace platform::prometheus {

// The shortest decimal that reads back as the same double, written without
// an exponent (1e21 gives 1000000000000000000000, 1e-7 gives 0.0000001);
// "NaN", "+Inf", "-Inf" for the non-finite values; negative zero gives "-0".
// Pure and thread-safe.
std::string ValueText(double value);

}  // namespace platform::prometheus

// The JSON text of an export document: compact, members in declaration
// order, empty lists and empty call counts left out, every value a string
// escaped by platform::json. This is the exact byte form the statistics
// interface reads, so it is built by hand rather than by a generic encoder.
#pragma once

#include <string>

#include "internal/models/kivo_export.h"

namespace models {

// Returns the JSON text of `doc` ("{}" when both lists are empty). Cannot
// fail. Pure and thread-safe.
std::string ToJson(const KivoExport& doc);

}  // namespace models

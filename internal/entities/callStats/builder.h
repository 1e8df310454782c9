// The call record of one site, and the condition word behind it.
#pragma once

#include <string>
#include <string_view>

#include "internal/models/kivo_export.h"

namespace callStats {

// "0" gives "Critical", "2" "Minor", "4" "Normal"; any other text, the empty
// one included, gives "Critical" and writes "unrecognized condition: <text>"
// and a newline to standard output in one write. Thread-safe.
std::string conditionMap(std::string_view value_text);

// The record of one site: `siteuuid`, the condition word of `condition` and
// the two counts as given (an empty count is left out of the document). An
// unrecognised condition is written to standard output, as conditionMap
// says. Thread-safe.
models::Statisticscall KivoStatBuilder(std::string_view siteuuid, std::string_view active_calls,
                                       std::string_view calls, std::string_view condition);

}  // namespace callStats

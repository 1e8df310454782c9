// The link record of one run, and the condition word behind it.
#pragma once

#include <string>
#include <string_view>

#include "internal/appconfig/config.h"
#include "internal/models/kivo_export.h"

namespace links {

// "Normal" when `value_text` is exactly "6", otherwise "Critical". Pure.
std::string conditionMap(std::string_view value_text);

// The record for `link`: its identifiers copied, the condition word of
// `value_text` and `service_name`. Pure.
models::Statisticslink KivoStatBuilder(const appconfig::Link& link, std::string_view value_text,
                                       std::string_view service_name);

}  // namespace links

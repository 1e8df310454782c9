// Decoding of the configuration file's bytes into an AppConfig.
#pragma once

#include <string_view>

#include "internal/appconfig/config.h"
#include "internal/platform/error/result.h"
#include "internal/platform/yaml/schema.h"
#include "internal/platform/yaml/unmarshal.h"

namespace appconfig {

// Decodes the first YAML document in `bytes` into a fresh AppConfig: keys
// matched exactly, unknown keys ignored, every leaf kept as the text written
// (null forms give ""). An empty stream or a null document gives the empty
// configuration. On failure returns the text that follows "failed to load
// unmarshal configuration file: ", e.g. "yaml: unmarshal errors:\n  line 2:
// cannot unmarshal !!map into []appconfig.Link" or "yaml: line 3: did not
// find expected key". Pure and thread-safe.
[[nodiscard]] platform::Result<AppConfig> Decode(std::string_view bytes);

// Decode into `out`, noting what `notes` asks for (yaml/unmarshal.h); `out`
// keeps what was decoded when decoding fails.
[[nodiscard]] platform::Status DecodeInto(std::string_view bytes, AppConfig& out,
                                          platform::yaml::Notes notes);

// The same for a document already parsed (yaml::Parse), so that a caller
// reading more of it parses the file once.
[[nodiscard]] platform::Status DecodeInto(const platform::yaml::Document& doc, AppConfig& out,
                                          platform::yaml::Notes notes);

// The record table that Decode walks, with every key the file may hold
// ("appconfig.AppConfig" and the records below it). Constant; thread-safe.
const platform::yaml::RecordType& Schema();

}  // namespace appconfig

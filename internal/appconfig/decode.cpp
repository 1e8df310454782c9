/*
 * Hands the schema's root record and a target object to the YAML decoder, which fills the target;
 * the entry points differ in whether the caller still holds that target when decoding fails.
 */
#include "internal/appconfig/decode.h"

#include "internal/appconfig/schema.h"
#include "internal/platform/yaml/unmarshal.h"

namespace appconfig {

platform::Result<AppConfig> Decode(std::string_view bytes) {
  AppConfig config;
  // A failure returns here, so the half-filled record is dropped.
  TRY(platform::yaml::Unmarshal(bytes, records::kAppConfig, config));
  return config;
}

platform::Status DecodeInto(std::string_view bytes, AppConfig& out,
                            platform::yaml::Notes notes) {
  return platform::yaml::Unmarshal(bytes, records::kAppConfig.type, &out, notes);
}

platform::Status DecodeInto(const platform::yaml::Document& doc, AppConfig& out,
                            platform::yaml::Notes notes) {
  return platform::yaml::Unmarshal(doc, records::kAppConfig.type, &out, notes);
}

const platform::yaml::RecordType& Schema() { return records::kAppConfig.type; }

}  // namespace appconfig

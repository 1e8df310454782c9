// Test helper: a configuration as text, one line per list element ("links[0]")
// and per non-empty text ("links[0].linkid=007"), in field order, so that a
// whole decoded configuration can be compared with one expected string. It
// walks the decoder's own record tables (internal/appconfig/schema.h).
#pragma once

#include <string>

#include "internal/appconfig/config.h"
#include "internal/appconfig/schema.h"

namespace appconfig::testing {
namespace dump_internal {

inline void DumpRecord(std::string& out, const std::string& prefix,
                       const platform::yaml::RecordType& type, const void* record) {
  using platform::yaml::FieldKind;
  for (const platform::yaml::Field& field : type.fields) {
    const std::string path = prefix + std::string(field.key);
    const void* value = field.In(record);
    switch (field.kind) {
      case FieldKind::kText:
        if (const auto& text = *static_cast<const std::string*>(value); !text.empty()) {
          out += path + "=" + text + "\n";
        }
        break;
      case FieldKind::kTexts: {
        const auto& texts = *static_cast<const std::vector<std::string>*>(value);
        for (std::size_t i = 0; i < texts.size(); ++i) {
          out += path + "[" + std::to_string(i) + "]=" + texts[i] + "\n";
        }
        break;
      }
      case FieldKind::kRecord:
      case FieldKind::kOptional:
        if (const void* held = field.Held(record)) DumpRecord(out, path + ".", *field.type, held);
        break;
      case FieldKind::kList:
        for (std::size_t i = 0; i < field.type->list_size(value); ++i) {
          const std::string item = path + "[" + std::to_string(i) + "]";
          out += item + "\n";
          DumpRecord(out, item + ".", *field.type, field.type->list_item(value, i));
        }
        break;
    }
  }
}

}  // namespace dump_internal

inline std::string Dump(const AppConfig& config) {
  std::string out;
  dump_internal::DumpRecord(out, "", records::kAppConfig.type, &config);
  return out;
}

}  // namespace appconfig::testing

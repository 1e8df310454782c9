/*
 * Turns a link or call stat into one line of text by walking its record table, so the table
 * decides what appears and what is masked. AppendRecord writes braces and field names and recurses
 * into nested records, through AppendList for lists. Text values are written only by AppendText,
 * which is where masking happens. All of them append to the one string that Render owns.
 */
#include "internal/appconfig/render.h"

#include "internal/appconfig/schema.h"
#include "internal/platform/http/url.h"

namespace appconfig {
namespace {

namespace yaml = platform::yaml;

constexpr std::string_view kMask = "********";

void AppendRecord(std::string& out, const yaml::RecordType& type, const void* record);

void AppendText(std::string& out, const yaml::Field& field, const std::string& value) {
  switch (field.shown) {
    case yaml::Shown::kAsWritten:
    case yaml::Shown::kUser:
    case yaml::Shown::kSecretFile:
      out += value;
      return;
    case yaml::Shown::kUrl:
      out += MaskUrlPassword(value);
      return;
    // The value is not looked at, so the mask gives away neither a password's length nor whether
    // it is empty.
    case yaml::Shown::kSecret:
      out += kMask;
      return;
  }
}

void AppendList(std::string& out, const yaml::RecordType& element, const void* list) {
  out.push_back('[');
  for (size_t i = 0; i < element.list_size(list); ++i) {
    if (i > 0) out.push_back(' ');
    AppendRecord(out, element, element.list_item(list, i));
  }
  out.push_back(']');
}

void AppendRecord(std::string& out, const yaml::RecordType& type, const void* record) {
  out.push_back('{');
  bool first = true;
  for (const yaml::Field& field : type.fields) {
    const void* value = field.In(record);
    // The kind is tested first because the cast to std::string holds only for kText. Skipping
    // before the separator and name are written means a hidden field leaves no trace, not even a
    // double space.
    if (field.kind == yaml::FieldKind::kText &&
        (field.shown == yaml::Shown::kSecretFile || field.when_empty == yaml::WhenEmpty::kHidden) &&
        static_cast<const std::string*>(value)->empty()) {
      continue;
    }
    if (!first) out.push_back(' ');
    first = false;
    out += field.Name();
    out.push_back(':');
    switch (field.kind) {
      case yaml::FieldKind::kText:
        AppendText(out, field, *static_cast<const std::string*>(value));
        break;
      case yaml::FieldKind::kTexts: {
        const auto& texts = *static_cast<const std::vector<std::string>*>(value);
        out.push_back('[');
        for (std::size_t i = 0; i < texts.size(); ++i) {
          if (i > 0) out.push_back(' ');
          AppendText(out, field, texts[i]);
        }
        out.push_back(']');
        break;
      }
      case yaml::FieldKind::kRecord:
      case yaml::FieldKind::kOptional:
        // The name and colon are already out by now, so a field for which Held returns null shows
        // as "Name:" with nothing after it.
        if (const void* held = field.Held(record)) AppendRecord(out, *field.type, held);
        break;
      case yaml::FieldKind::kList:
        AppendList(out, *field.type, value);
        break;
    }
  }
  out.push_back('}');
}

}  // namespace

std::string MaskUrlPassword(std::string_view url) {
  return platform::http::MaskUrl(url, kMask);
}

std::string Render(const Link& link) {
  std::string out;
  AppendRecord(out, records::kLink.type, &link);
  return out;
}

std::string Render(const CallStat& stat) {
  std::string out;
  AppendRecord(out, records::kCallStat.type, &stat);
  return out;
}

}  // namespace appconfig

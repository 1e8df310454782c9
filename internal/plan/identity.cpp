#include "internal/plan/identity.h"

#include <unordered_map>

#include "internal/appconfig/render.h"
#include "internal/appconfig/schema.h"

namespace plan {
namespace {

namespace yaml = platform::yaml;

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

struct Fnv {
  std::uint64_t h = kFnvOffset;
  void Bytes(std::string_view bytes) {
    for (const char c : bytes) {
      h ^= static_cast<unsigned char>(c);
      h *= kFnvPrime;
    }
  }
  // A text with its length (eight bytes, least significant first) before it.
  void Text(std::string_view text) {
    std::uint64_t n = text.size();
    char length[8];
    for (char& byte : length) {
      byte = static_cast<char>(n & 0xff);
      n >>= 8;
    }
    Bytes(std::string_view(length, sizeof length));
    Bytes(text);
  }
};

void Walk(Fnv& fnv, const yaml::RecordType& type, const void* record) {
  fnv.Bytes("{");
  for (const yaml::Field& field : type.fields) {
    const void* value = field.In(record);
    fnv.Text(field.key);
    switch (field.kind) {
      case yaml::FieldKind::kText: {
        const auto& text = *static_cast<const std::string*>(value);
        switch (field.shown) {
          case yaml::Shown::kSecret: break;  // never part of a label's hash
          case yaml::Shown::kUrl: fnv.Text(appconfig::MaskUrlPassword(text)); break;
          case yaml::Shown::kAsWritten:
          case yaml::Shown::kUser:
          case yaml::Shown::kSecretFile: fnv.Text(text); break;
        }
        break;
      }
      case yaml::FieldKind::kRecord:
        Walk(fnv, *field.type, value);
        break;
      case yaml::FieldKind::kList: {
        const std::size_t n = field.type->list_size(value);
        fnv.Bytes("[");
        fnv.Text(std::to_string(n));
        for (std::size_t i = 0; i < n; ++i) Walk(fnv, *field.type, field.type->list_item(value, i));
        fnv.Bytes("]");
        break;
      }
    }
  }
  fnv.Bytes("}");
}

template <class R>
std::vector<Identity> Of(std::string_view kind, const yaml::RecordSchema<R>& schema,
                         const std::vector<R>& entries) {
  std::vector<Identity> out(entries.size());
  std::unordered_map<std::uint64_t, std::uint32_t> seen;
  seen.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out[i].hash = ContentHash(kind, schema.type, &entries[i]);
    out[i].ordinal = ++seen[out[i].hash];
  }
  return out;
}

}  // namespace

std::string Identity::Text() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 0; i < 16; ++i) text[15 - i] = kHex[(hash >> (4 * i)) & 0xf];
  if (ordinal > 1) text += "-" + std::to_string(ordinal);
  return text;
}

std::uint64_t ContentHash(std::string_view kind, const yaml::RecordType& type, const void* record) {
  Fnv fnv;
  fnv.Text(kind);
  Walk(fnv, type, record);
  return fnv.h;
}

std::vector<Identity> Identities(const std::vector<appconfig::Link>& links) {
  return Of("links", appconfig::records::kLink, links);
}

std::vector<Identity> Identities(const std::vector<appconfig::CallStat>& stats) {
  return Of("callStats", appconfig::records::kCallStat, stats);
}

}  // namespace plan

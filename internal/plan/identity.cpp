#include "internal/plan/identity.h"

#include <bit>
#include <cstring>
#include <unordered_map>

#include "internal/appconfig/render.h"
#include "internal/appconfig/schema.h"

namespace plan {
namespace {

namespace yaml = platform::yaml;

// MurmurHash64A (public domain), with the bytes read little-endian whatever
// the machine, so that the same content gives the same hash everywhere.
std::uint64_t Murmur64A(std::string_view data) {
  constexpr std::uint64_t kM = 0xc6a4a7935bd1e995ULL;
  constexpr int kR = 47;
  const auto byte = [&](std::size_t i) {
    return static_cast<std::uint64_t>(static_cast<unsigned char>(data[i]));
  };
  std::uint64_t h = data.size() * kM;
  const std::size_t words = data.size() / 8;
  for (std::size_t w = 0; w < words; ++w) {
    std::uint64_t k = 0;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(&k, data.data() + w * 8, sizeof k);
    } else {
      for (int i = 7; i >= 0; --i) k = (k << 8) | byte(w * 8 + static_cast<std::size_t>(i));
    }
    k *= kM;
    k ^= k >> kR;
    k *= kM;
    h ^= k;
    h *= kM;
  }
  const std::size_t tail = words * 8;
  if (const std::size_t rest = data.size() - tail; rest > 0) {
    for (std::size_t i = rest; i-- > 0;) h ^= byte(tail + i) << (8 * i);
    h *= kM;
  }
  h ^= h >> kR;
  h *= kM;
  h ^= h >> kR;
  return h;
}

// The canonical bytes of an entry: what the hash is taken of.
struct Canon {
  std::string bytes;
  // A number in seven-bit groups, least significant first, each but the
  // last with its top bit set: one byte for most lengths.
  void Number(std::uint64_t n) {
    while (n >= 0x80) {
      bytes.push_back(static_cast<char>((n & 0x7f) | 0x80));
      n >>= 7;
    }
    bytes.push_back(static_cast<char>(n));
  }
  // A text with its length before it.
  void Text(std::string_view text) {
    Number(text.size());
    bytes.append(text);
  }
};

// The fields in table order; which field a text belongs to follows from the
// table, so only texts and list lengths are written.
void Walk(Canon& canon, const yaml::RecordType& type, const void* record) {
  for (const yaml::Field& field : type.fields) {
    const void* value = field.In(record);
    switch (field.kind) {
      case yaml::FieldKind::kText: {
        const auto& text = *static_cast<const std::string*>(value);
        switch (field.shown) {
          // Never part of a label's hash; its place is kept, so that the
          // texts after it stay where they are.
          case yaml::Shown::kSecret: canon.Number(0); break;
          case yaml::Shown::kUrl:
            // As the failure line renders it; without an "@" it has no
            // password, and renders as written.
            if (text.find('@') == std::string::npos) {
              canon.Text(text);
            } else {
              canon.Text(appconfig::MaskUrlPassword(text));
            }
            break;
          case yaml::Shown::kAsWritten:
          case yaml::Shown::kUser:
          case yaml::Shown::kSecretFile: canon.Text(text); break;
        }
        break;
      }
      case yaml::FieldKind::kTexts: {
        // No entry's table has one yet; written as a list of texts would be.
        const auto& texts = *static_cast<const std::vector<std::string>*>(value);
        canon.Number(texts.size());
        for (const std::string& text : texts) {
          canon.Text(field.shown == yaml::Shown::kUrl && text.find('@') != std::string::npos
                         ? appconfig::MaskUrlPassword(text)
                         : text);
        }
        break;
      }
      case yaml::FieldKind::kRecord:
        Walk(canon, *field.type, value);
        break;
      case yaml::FieldKind::kOptional: {
        // Likewise: absent is 0, present is 1 and the record.
        const void* held = field.Held(record);
        canon.Number(held != nullptr ? 1 : 0);
        if (held != nullptr) Walk(canon, *field.type, held);
        break;
      }
      case yaml::FieldKind::kList: {
        const std::size_t n = field.type->list_size(value);
        canon.Number(n);
        for (std::size_t i = 0; i < n; ++i) Walk(canon, *field.type, field.type->list_item(value, i));
        break;
      }
    }
  }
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
  if (ordinal > 1) {
    text += '-';
    text += std::to_string(ordinal);
  }
  return text;
}

std::uint64_t ContentHash(std::string_view kind, const yaml::RecordType& type, const void* record) {
  // Reused: a compile hashes thousands of entries on one thread.
  thread_local Canon canon;
  canon.bytes.clear();
  canon.Text(kind);
  Walk(canon, type, record);
  return Murmur64A(canon.bytes);
}

std::vector<Identity> Identities(const std::vector<appconfig::Link>& links) {
  return Of("links", appconfig::records::kLink, links);
}

std::vector<Identity> Identities(const std::vector<appconfig::CallStat>& stats) {
  return Of("callStats", appconfig::records::kCallStat, stats);
}

}  // namespace plan

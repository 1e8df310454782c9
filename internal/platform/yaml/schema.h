// Record schemas as data: which mapping key fills which field of a plain
// record, and what kind of value each field takes. The decoder (unmarshal.h)
// walks a document against these tables, so a record type is described once,
// as a table, and never needs decoding code of its own.
//
// A field is one of three kinds:
//   Text    a std::string member, filled from any scalar (null gives "");
//   Nested  a record member, filled key by key from a mapping (null resets);
//   List    a std::vector<Record> member, replaced by a sequence of mappings
//           (null empties it).
//
//   constexpr platform::yaml::Field kAuthFields[] = {
//       platform::yaml::Text<&Auth::Type>("type"), ...};
//   constexpr auto kAuth = platform::yaml::Record<Auth>("appconfig.Auth", kAuthFields);
//
// The same tables serve whatever else walks a record field by field (a
// rendering of a record for a log line, a test's dump): a field's name is
// its key with the first letter in capitals ("exportTargets" is
// "ExportTargets"), and a text field says whether it may be shown as it
// stands.
//
// Tables are constant and immutable, hence safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/text/ascii.h"

namespace platform::yaml {

struct RecordType;

enum class FieldKind : std::uint8_t { kText, kRecord, kList };

// How a text field may be shown outside the configuration (the decoder
// takes no notice of it).
enum class Shown : std::uint8_t {
  kAsWritten,
  kUrl,     // a URL: only without the password of its user information
  kSecret,  // never: a mask stands for it, whatever it holds
  kUser,    // as written; with the record's secret it makes a credential
            // (basic authorization sends both, in one Base64 token)
  kSecretFile,  // the path of a file that holds the record's secret: the
                // path as written, and nothing at all when it is empty, so
                // that records that do not use it show as they always did;
                // what the file holds is a secret like kSecret's
};

enum class WhenEmpty : std::uint8_t { kShown, kHidden };

struct Field {
  std::string_view key;  // matched exactly, letter case included
  FieldKind kind;
  const RecordType* type;  // kRecord: the record; kList: its element; else null
  void* (*locate)(void* record);  // address of the field inside `record`
  Shown shown = Shown::kAsWritten;  // kText only
  // kText only: whether a rendering shows the field at all when its text
  // is empty. A key added after renderings of the record were fixed is
  // shown only when given, so that records that do not use it render as
  // they always did.
  WhenEmpty when_empty = WhenEmpty::kShown;

  // The field inside a record that is only read.
  const void* In(const void* record) const { return locate(const_cast<void*>(record)); }
  // The field's name, as a rendering of the record shows it.
  std::string Name() const {
    std::string name(key);
    if (!name.empty()) name[0] = text::AsciiUpper(name[0]);
    return name;
  }
};

// A record type with its name as error texts show it ("appconfig.Link"; a
// list of it shows as "[]appconfig.Link") and the operations the decoder
// needs on the record and on a std::vector of it.
struct RecordType {
  std::string_view name;
  std::span<const Field> fields;
  void (*reset)(void* record);
  void (*clear_list)(void* list);
  void* (*append)(void* list);  // appends an empty record, returns it
  std::size_t size;             // sizeof the record: what one append costs
  std::size_t (*list_size)(const void* list);
  const void* (*list_item)(const void* list, std::size_t i);  // i < list_size

  const Field* Find(std::string_view key) const {
    for (const Field& field : fields) {
      if (field.key == key) return &field;
    }
    return nullptr;
  }
};

// RecordType tied to the C++ type R, so that fields can check at compile time
// that a member's type matches the schema given for it.
template <class R>
struct RecordSchema {
  RecordType type;
};

namespace schema_internal {

template <class M>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Class = C;
  using Member = M;
};

template <auto P>
using ClassOf = typename MemberPointer<decltype(P)>::Class;
template <auto P>
using MemberOf = typename MemberPointer<decltype(P)>::Member;

template <auto P>
void* Locate(void* record) {
  return &(static_cast<ClassOf<P>*>(record)->*P);
}

template <class R>
void Reset(void* record) {
  *static_cast<R*>(record) = R{};
}

template <class R>
void ClearList(void* list) {
  static_cast<std::vector<R>*>(list)->clear();
}

template <class R>
void* Append(void* list) {
  return &static_cast<std::vector<R>*>(list)->emplace_back();
}

template <class R>
std::size_t ListSize(const void* list) {
  return static_cast<const std::vector<R>*>(list)->size();
}

template <class R>
const void* ListItem(const void* list, std::size_t i) {
  return &(*static_cast<const std::vector<R>*>(list))[i];
}

}  // namespace schema_internal

template <class R>
constexpr RecordSchema<R> Record(std::string_view name,
                                 std::span<const Field> fields) {
  return {RecordType{name, fields, &schema_internal::Reset<R>,
                     &schema_internal::ClearList<R>,
                     &schema_internal::Append<R>, sizeof(R),
                     &schema_internal::ListSize<R>, &schema_internal::ListItem<R>}};
}

template <auto P>
constexpr Field Text(std::string_view key, Shown shown = Shown::kAsWritten,
                     WhenEmpty when_empty = WhenEmpty::kShown) {
  static_assert(std::is_same_v<schema_internal::MemberOf<P>, std::string>,
                "a text field must be a std::string member");
  return {key, FieldKind::kText, nullptr, &schema_internal::Locate<P>, shown, when_empty};
}

template <auto P, class R>
constexpr Field Nested(std::string_view key, const RecordSchema<R>& record) {
  static_assert(std::is_same_v<schema_internal::MemberOf<P>, R>,
                "a record field's member must have the record's type");
  return {key, FieldKind::kRecord, &record.type, &schema_internal::Locate<P>, Shown::kAsWritten};
}

template <auto P, class R>
constexpr Field List(std::string_view key, const RecordSchema<R>& element) {
  static_assert(std::is_same_v<schema_internal::MemberOf<P>, std::vector<R>>,
                "a list field must be a std::vector of the element's record");
  return {key, FieldKind::kList, &element.type, &schema_internal::Locate<P>, Shown::kAsWritten};
}

}  // namespace platform::yaml

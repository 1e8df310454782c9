// Record schemas as data: which mapping key fills which field of a plain
// record, and what kind of value each field takes. The decoder (unmarshal.h)
// walks a document against these tables, so a record type is described once,
// as a table, and never needs decoding code of its own.
//
// A field is one of five kinds:
//   Text      a std::string member, filled from any scalar (null gives "");
//   Texts     a std::vector<std::string> member, replaced by a sequence of
//             scalars (null empties it; a null item gives "");
//   Nested    a record member, filled key by key from a mapping (null resets);
//   Optional  a std::optional<Record> member: absent until its key is
//             given, then filled as Nested is (null gives the empty record);
//   List      a std::vector<Record> member, replaced by a sequence of mappings
//             (null empties it).
//
// A record made by Section rather than Record judges the kinds of its own
// values: a value of the wrong kind for one of its fields, or a value that
// is no mapping where the record stands, fails nothing; the decoder keeps
// the first such value in the record's Misfit member and goes on, and
// whoever checks the record words it.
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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/platform/text/ascii.h"

namespace platform::yaml {

struct RecordType;

enum class FieldKind : std::uint8_t { kText, kTexts, kRecord, kOptional, kList };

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
  // kRecord and kOptional: the record; kList: its element; else null.
  const RecordType* type;
  void* (*locate)(void* record);  // address of the field inside `record`
  Shown shown = Shown::kAsWritten;  // kText and kTexts (each of its texts)
  // kText only: whether a rendering shows the field at all when its text
  // is empty. A key added after renderings of the record were fixed is
  // shown only when given, so that records that do not use it render as
  // they always did.
  WhenEmpty when_empty = WhenEmpty::kShown;

  // The field inside a record that is only read.
  const void* In(const void* record) const { return locate(const_cast<void*>(record)); }
  // kRecord and kOptional: the record the field holds inside `record`;
  // null when an Optional is absent.
  const void* Held(const void* record) const;
  // The field's name, as a rendering of the record shows it.
  std::string Name() const {
    std::string name(key);
    if (!name.empty()) name[0] = text::AsciiUpper(name[0]);
    return name;
  }
};

// The first value of the wrong kind in a Section record, as the decoder met
// it; `line` 0 when there is none.
struct Misfit {
  std::uint32_t line = 0;  // where the value stands (through an alias: the anchored value)
  const Field* field = nullptr;  // null: the record's own value is no mapping
  bool item = false;             // an item of a Texts field is no scalar

  bool operator==(const Misfit&) const = default;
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
  void* (*emplace)(void* optional);  // makes a std::optional of it present
  const void* (*present)(const void* optional);  // its record, or null
  Misfit* (*misfit)(void* record) = nullptr;     // Section records only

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

template <class R>
void* Emplace(void* optional) {
  auto& o = *static_cast<std::optional<R>*>(optional);
  if (!o) o.emplace();
  return &*o;
}

template <class R>
const void* Present(const void* optional) {
  const auto& o = *static_cast<const std::optional<R>*>(optional);
  return o ? &*o : nullptr;
}

template <auto M>
Misfit* MisfitOf(void* record) {
  return &(static_cast<ClassOf<M>*>(record)->*M);
}

}  // namespace schema_internal

template <class R>
constexpr RecordSchema<R> Record(std::string_view name,
                                 std::span<const Field> fields) {
  return {RecordType{name, fields, &schema_internal::Reset<R>,
                     &schema_internal::ClearList<R>,
                     &schema_internal::Append<R>, sizeof(R),
                     &schema_internal::ListSize<R>, &schema_internal::ListItem<R>,
                     &schema_internal::Emplace<R>, &schema_internal::Present<R>}};
}

// A record that judges the kinds of its own values (see the top): `M` is
// its Misfit member.
template <auto M>
constexpr RecordSchema<schema_internal::ClassOf<M>> Section(std::string_view name,
                                                            std::span<const Field> fields) {
  static_assert(std::is_same_v<schema_internal::MemberOf<M>, Misfit>,
                "a section's misfit member must be a Misfit");
  RecordSchema<schema_internal::ClassOf<M>> schema = Record<schema_internal::ClassOf<M>>(name, fields);
  schema.type.misfit = &schema_internal::MisfitOf<M>;
  return schema;
}

inline const void* Field::Held(const void* record) const {
  const void* value = In(record);
  return kind == FieldKind::kOptional ? type->present(value) : value;
}

template <auto P>
constexpr Field Text(std::string_view key, Shown shown = Shown::kAsWritten,
                     WhenEmpty when_empty = WhenEmpty::kShown) {
  static_assert(std::is_same_v<schema_internal::MemberOf<P>, std::string>,
                "a text field must be a std::string member");
  return {key, FieldKind::kText, nullptr, &schema_internal::Locate<P>, shown, when_empty};
}

template <auto P>
constexpr Field Texts(std::string_view key, Shown shown = Shown::kAsWritten) {
  static_assert(std::is_same_v<schema_internal::MemberOf<P>, std::vector<std::string>>,
                "a texts field must be a std::vector<std::string> member");
  return {key, FieldKind::kTexts, nullptr, &schema_internal::Locate<P>, shown};
}

template <auto P, class R>
constexpr Field Optional(std::string_view key, const RecordSchema<R>& record) {
  static_assert(std::is_same_v<schema_internal::MemberOf<P>, std::optional<R>>,
                "an optional field's member must be a std::optional of the record");
  return {key, FieldKind::kOptional, &record.type, &schema_internal::Locate<P>, Shown::kAsWritten};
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

// What the decoder found in a document besides the values: the faults that
// refuse it and the keys it passed over, each with the place where it is
// written. The decoder's failure texts are unchanged by them; a caller that
// wants to say more than the failure (a checker naming every line) reads
// these instead of the texts. Plain data.
#pragma once

#include <cstdint>
#include <string>

namespace platform::yaml {

struct RecordType;
struct Field;

struct Finding {
  enum class Kind : std::uint8_t {
    kSyntax,        // the reader stopped on the YAML form itself
    kAnchor,        // an alias to no anchor, or one inside its own anchor
    kMerge,         // a merge key whose value is not mappings
    kAliasBudget,   // aliases that expand or copy far beyond the document
    kWrongKind,     // a value of the wrong kind for its field
    kUnknownKey,    // a key that the record does not name: skipped
    kWrongCase,     // a key that the record names in other letter case: skipped
    kDuplicateKey,  // a key given twice in one mapping: the later value wins
  };

  Kind kind = Kind::kSyntax;
  // Where the finding is written, counted from 1; 0 when the reader names no
  // place. A value reached through an alias is placed at the alias.
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  // For the kinds that refuse the document, its own part of the failure
  // text: the whole "yaml: ..." text, or for kWrongKind the line "line N:
  // cannot unmarshal ..." that the failure lists. Empty for the others.
  std::string text;
  // The key kinds: the key as written, the record that holds it, and for
  // kWrongCase and kDuplicateKey the field it names.
  std::string key;
  const RecordType* record = nullptr;
  const Field* field = nullptr;
  // kUnknownKey of the document's root: its value defines anchors, so the
  // key most likely holds them only to be reused through aliases.
  bool anchors = false;

  // Whether decoding fails because of it.
  bool Refuses() const {
    return kind == Kind::kSyntax || kind == Kind::kAnchor || kind == Kind::kMerge ||
           kind == Kind::kAliasBudget || kind == Kind::kWrongKind;
  }
};

}  // namespace platform::yaml

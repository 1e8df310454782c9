// Where a decoded record's values come from: the line where the record
// starts and, per field, the line of the key that last set it, with the
// records and list items below in the same shape as the decoded values. The
// decoder fills it on request while it decodes (unmarshal.h), key for key
// (aliases, merge keys and repeated keys included), so the lists of a
// Located line up one to one with the decoded lists: root "links" item i
// is where Links[i] was written. Not thread-safe while filled; const use
// from several threads is safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/platform/yaml/schema.h"

namespace platform::yaml {

class Located {
 public:
  struct Slot {
    std::uint32_t key_line = 0;
    std::unique_ptr<Located> record;
    std::vector<std::unique_ptr<Located>> items;
  };

  Located() = default;
  Located(const RecordType& type, std::uint32_t line);
  // Only a line, without the places of the record's fields.
  explicit Located(std::uint32_t line) : line_(line) {}

  // Line where the record's mapping (or its null value) starts; 0 when the
  // record was never given.
  std::uint32_t line() const { return line_; }
  // Line where the record stands as a list item: the alias's line when the
  // item is an alias, else line().
  std::uint32_t item_line() const { return item_line_ != 0 ? item_line_ : line_; }
  void set_item_line(std::uint32_t line) { item_line_ = line; }
  // Line of the key that last set field `key`; 0 when the key was not given.
  std::uint32_t KeyLine(std::string_view key) const;
  // KeyLine(key), else the record's own line.
  std::uint32_t LineOf(std::string_view key) const;
  // The record under field `key`; null when it was not given.
  const Located* Record(std::string_view key) const;
  // Item `i` of the list under field `key`; null when there is no such item.
  const Located* Item(std::string_view key, std::size_t i) const;

  // The slot of `field`, a field of this record's type (for the decoder).
  Slot& At(const Field& field);

 private:
  const Slot* Find(std::string_view key) const;

  const RecordType* type_ = nullptr;
  std::uint32_t line_ = 0;
  std::uint32_t item_line_ = 0;
  std::vector<Slot> slots_;  // one per field of type_, in table order
};

}  // namespace platform::yaml

// Where the configuration's values come from: a walk of the YAML document
// that follows the decoder key for key (aliases, merge keys, repeated keys,
// null values) and records, for every record that decoding fills, the line
// where it starts and the line of each key that set one of its fields. The
// walk also collects every key that the decoder skips because the schema
// does not name it, so that the checker can report what the service would
// silently ignore.
//
// The lists of a Located record line up one to one with the decoded lists:
// Located of root "links" item i is Config.Links[i]. Pure; thread-safe on
// different documents.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error/result.h"
#include "internal/platform/yaml/document.h"
#include "internal/platform/yaml/schema.h"

namespace check {

class Located {
 public:
  Located() = default;
  Located(const platform::yaml::RecordType& type, std::uint32_t line);

  // Line where the record's mapping (or its null value) starts; 0 when the
  // record was never given.
  std::uint32_t line() const { return line_; }
  // Line of the key that last set field `key`; 0 when the key was not given.
  std::uint32_t KeyLine(std::string_view key) const;
  // KeyLine(key), else the record's own line.
  std::uint32_t LineOf(std::string_view key) const;
  // The record under field `key`; null when it was not given.
  const Located* Record(std::string_view key) const;
  // Item `i` of the list under field `key`; null when there is no such item.
  const Located* Item(std::string_view key, std::size_t i) const;
  std::size_t Size(std::string_view key) const;

 private:
  friend class Walker;
  struct Slot {
    std::uint32_t key_line = 0;
    std::unique_ptr<Located> record;
    std::vector<std::unique_ptr<Located>> items;
  };
  const Slot* Find(std::string_view key) const;

  const platform::yaml::RecordType* type_ = nullptr;
  std::uint32_t line_ = 0;
  std::vector<Slot> slots_;  // one per field of type_, in table order
};

// A mapping key that decoding skips: the schema of the record holding it
// names no such key (letter case counts).
struct IgnoredKey {
  std::uint32_t line = 0;
  std::string key;
  const platform::yaml::RecordType* in = nullptr;  // the record holding it
};

struct Walk {
  Located root;
  std::vector<IgnoredKey> ignored;  // in document order
};

// Walks `doc` against `type` as platform::yaml::Unmarshal decodes it.
// Returns the walk, or the decoder's failure for a merge value of the wrong
// kind or for excessive aliasing (the same bound as the decoder's).
[[nodiscard]] platform::Result<Walk> Locate(const platform::yaml::Document& doc,
                                            const platform::yaml::RecordType& type);

}  // namespace check

#include "internal/platform/yaml/located.h"

namespace platform::yaml {

Located::Located(const RecordType& type, std::uint32_t line)
    : type_(&type), line_(line), slots_(type.fields.size()) {}

Located::Slot& Located::At(const Field& field) {
  return slots_[static_cast<std::size_t>(&field - type_->fields.data())];
}

const Located::Slot* Located::Find(std::string_view key) const {
  if (type_ == nullptr) return nullptr;
  const Field* field = type_->Find(key);
  if (field == nullptr) return nullptr;
  return &slots_[static_cast<std::size_t>(field - type_->fields.data())];
}

std::uint32_t Located::KeyLine(std::string_view key) const {
  const Slot* slot = Find(key);
  return slot ? slot->key_line : 0;
}

std::uint32_t Located::LineOf(std::string_view key) const {
  const std::uint32_t line = KeyLine(key);
  return line != 0 ? line : line_;
}

const Located* Located::Record(std::string_view key) const {
  const Slot* slot = Find(key);
  return slot ? slot->record.get() : nullptr;
}

const Located* Located::Item(std::string_view key, std::size_t i) const {
  const Slot* slot = Find(key);
  if (slot == nullptr || i >= slot->items.size()) return nullptr;
  return slot->items[i].get();
}

}  // namespace platform::yaml

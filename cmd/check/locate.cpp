/*
 * Replays the structure of a decode over the document's flat node array and keeps line numbers in
 * place of values. Locate makes a fresh Walker, whose Run sets up the root and then lets
 * WalkFrames hand key/value pairs to Pair and list items to Element. These fill the slots of the
 * Located tree and push a frame for each non-empty container they enter, onto one shared stack.
 * Aliases are resolved in Visit, which also charges one budget for the whole walk. The Located
 * accessors later look the recorded lines up by field name.
 */
#include "cmd/check/locate.h"

#include "internal/platform/yaml/resolve.h"
#include "internal/platform/yaml/walk.h"

namespace check {

namespace yaml = platform::yaml;

Located::Located(const yaml::RecordType& type, std::uint32_t line)
    : type_(&type), line_(line), slots_(type.fields.size()) {}

const Located::Slot* Located::Find(std::string_view key) const {
  if (type_ == nullptr) return nullptr;
  const yaml::Field* field = type_->Find(key);
  if (field == nullptr) return nullptr;
  // The field's offset in the type's table is its slot index: the third field differs from the
  // start by 2 and uses slots_[2]. This holds because slots_ is sized from the same table.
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

std::size_t Located::Size(std::string_view key) const {
  const Slot* slot = Find(key);
  return slot ? slot->items.size() : 0;
}

// The decoder's walk (unmarshal.cpp), step for step, writing lines instead of
// values. It keeps its own stack for the same reason: neither nesting nor
// merge chains may use the machine stack.
class Walker {
 public:
  explicit Walker(const yaml::Document& doc)
      : doc_(doc),
        nodes_(doc.nodes),
        budget_(kExpansionAllowance + kExpansionPerNode * nodes_.size()) {}

  platform::Result<Walk> Run(const yaml::RecordType& type) {
    Walk walk;
    // ignored_ and the frames' record and list pointers lead into this local walk, so they are
    // usable only while Run is at work.
    ignored_ = &walk.ignored;
    if (nodes_.empty()) {
      walk.root = Located(type, 0);
      return walk;
    }
    const std::uint32_t root = TRY(Visit(0));
    walk.root = Located(type, nodes_[root].line);
    if (nodes_[root].kind == yaml::NodeKind::kMapping) {
      PushChildren(root, Frame{0, 0, &type, &walk.root, nullptr});
    }
    TRY(yaml::WalkFrames(
        stack_, nodes_, [](const Frame& f) { return f.list != nullptr; },
        [this](const Frame& f, std::uint32_t item) { return Element(item, *f.type, *f.list); },
        [this](const Frame& f, std::uint32_t key, std::uint32_t value) {
          return Pair(key, value, *f.type, *f.record);
        }));
    return walk;
  }

 private:
  // The decoder's bound on alias expansion, so that the walk gives up where
  // decoding would have.
  static constexpr std::uint64_t kExpansionAllowance = 1'000'000;
  // A document of 1,000 nodes may make 1,000,000 + 32 * 1,000 = 1,032,000 visits; the next one
  // fails the walk.
  static constexpr std::uint64_t kExpansionPerNode = 32;

  struct Frame {
    std::uint32_t next;
    std::uint32_t end;
    const yaml::RecordType* type;  // the record, or the list's element
    Located* record;               // a mapping's record
    std::vector<std::unique_ptr<Located>>* list;  // a sequence's items
  };

  platform::Result<std::uint32_t> Visit(std::uint32_t index) {
    if (++visits_ > budget_) {
      return platform::Fail("yaml: document contains excessive aliasing");
    }
    const yaml::Node& node = nodes_[index];
    // One hop is enough, since YAML does not let an alias carry an anchor of its own.
    return node.kind == yaml::NodeKind::kAlias ? node.target : index;
  }

  void PushChildren(std::uint32_t container, Frame frame) {
    // A container's content runs from the node after it up to its end, so a container at 4 with
    // end 9 gets the range 5 to 9, end excluded. The zeros callers put in the frame are replaced
    // here.
    if (container + 1 == nodes_[container].end) return;
    frame.next = container + 1;
    frame.end = nodes_[container].end;
    stack_.push_back(frame);
  }

  platform::Status Pair(std::uint32_t key, std::uint32_t value,
                        const yaml::RecordType& type, Located& record) {
    const yaml::Node& key_node = nodes_[TRY(Visit(key))];
    if (key_node.kind != yaml::NodeKind::kScalar) return {};
    if (yaml::IsMergeKey(doc_, key_node)) return Merge(value, type, record);
    const std::string_view name = doc_.Value(key_node);
    const yaml::Field* field = type.Find(name);
    if (field == nullptr) {
      // The value is not visited, so keys nested under an ignored key are not reported separately.
      ignored_->push_back(IgnoredKey{key_node.line, std::string(name), &type});
      return {};
    }
    Located::Slot& slot =
        record.slots_[static_cast<std::size_t>(field - type.fields.data())];
    // Overwritten on a repeated key, so the last occurrence gives the line.
    slot.key_line = key_node.line;
    const std::uint32_t index = TRY(Visit(value));
    const yaml::Node& node = nodes_[index];
    const bool null = yaml::IsNull(doc_, node);
    switch (field->kind) {
      case yaml::FieldKind::kText:
        break;
      case yaml::FieldKind::kList:
        // A repeated list replaces the earlier items and null empties them, while a value of
        // another kind leaves them standing.
        if (null || node.kind == yaml::NodeKind::kSequence) {
          slot.items.clear();
          if (!null) PushChildren(index, Frame{0, 0, field->type, nullptr, &slot.items});
        }
        break;
      case yaml::FieldKind::kRecord:
        // A repeated mapping adds to the record already there, which keeps its first starting
        // line; null swaps in an empty record. Through an alias, node.line is the line of the
        // anchored node, not of the alias.
        if (null || !slot.record) {
          slot.record = std::make_unique<Located>(*field->type, node.line);
        }
        if (!null && node.kind == yaml::NodeKind::kMapping) {
          PushChildren(index, Frame{0, 0, field->type, slot.record.get(), nullptr});
        }
        break;
    }
    return {};
  }

  platform::Status Element(std::uint32_t item, const yaml::RecordType& type,
                           std::vector<std::unique_ptr<Located>>& list) {
    const std::uint32_t index = TRY(Visit(item));
    const yaml::Node& node = nodes_[index];
    // Added even for a null or scalar item, so that later items keep their index. Items live on
    // the heap, so a frame's pointer to one survives growth of the list.
    list.push_back(std::make_unique<Located>(type, node.line));
    if (!yaml::IsNull(doc_, node) && node.kind == yaml::NodeKind::kMapping) {
      PushChildren(index, Frame{0, 0, &type, list.back().get(), nullptr});
    }
    return {};
  }

  platform::Status Merge(std::uint32_t value, const yaml::RecordType& type,
                         Located& record) {
    static constexpr std::string_view kBadMerge =
        "yaml: map merge requires map or sequence of maps as the value";
    const std::uint32_t index = TRY(Visit(value));
    const yaml::Node& node = nodes_[index];
    if (node.kind == yaml::NodeKind::kMapping) {
      // The merged mapping fills the same record as the pairs around the merge key, so its keys
      // land in the same slots.
      PushChildren(index, Frame{0, 0, &type, &record, nullptr});
      return {};
    }
    if (node.kind != yaml::NodeKind::kSequence) {
      return platform::Fail(std::string(kBadMerge));
    }
    // Steps by the item's own end, which skips its nested nodes; the alias target is used only for
    // the frame.
    for (std::uint32_t i = index + 1; i < node.end; i = nodes_[i].end) {
      const std::uint32_t map = TRY(Visit(i));
      if (nodes_[map].kind != yaml::NodeKind::kMapping) {
        return platform::Fail(std::string(kBadMerge));
      }
      PushChildren(map, Frame{0, 0, &type, &record, nullptr});
    }
    return {};
  }

  const yaml::Document& doc_;
  const std::vector<yaml::Node>& nodes_;
  const std::uint64_t budget_;
  std::uint64_t visits_ = 0;
  std::vector<Frame> stack_;
  std::vector<IgnoredKey>* ignored_ = nullptr;
};

platform::Result<Walk> Locate(const yaml::Document& doc, const yaml::RecordType& type) {
  return Walker(doc).Run(type);
}

}  // namespace check

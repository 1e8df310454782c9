#include "internal/platform/yaml/unmarshal.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/platform/yaml/resolve.h"
#include "internal/platform/yaml/walk.h"

namespace platform::yaml {
namespace {

// Alias expansion is bounded by how many values the walk may look at: the
// document's own nodes (each seen at most once without aliases), a generous
// fixed allowance for ordinary reuse of anchors, and a multiple of the
// document's size so that large files reusing large anchors still pass. An
// exponential alias chain (a "billion laughs") reaches the bound after about
// a million steps.
constexpr std::uint64_t kExpansionAllowance = 1'000'000;
constexpr std::uint64_t kExpansionPerNode = 32;

// It is bounded as well by the bytes it copies: the texts that reach a field
// through an alias, and the records that aliases append to lists. Few
// visits can copy a lot (300 aliases of a 1 MiB text in a 1 MB file would
// be 300 MiB in the configuration, and more once the jobs hold their own
// copies). The bound grows with the file, so that a large file reusing large
// anchors passes, and never drops below a floor far above what any written
// configuration reuses.
constexpr std::uint64_t kCopiedBytesFloor = std::uint64_t{64} << 20;  // 64 MiB
constexpr std::uint64_t kCopiedBytesPerSourceByte = 64;

// Values longer than this are shown cut in wrong-kind lines.
constexpr std::size_t kShownWhole = 10;
constexpr std::size_t kShownCut = 7;

class Decoder {
 public:
  explicit Decoder(const Document& doc)
      : doc_(doc),
        nodes_(doc.nodes),
        budget_(kExpansionAllowance + kExpansionPerNode * nodes_.size()),
        copy_budget_(std::max(kCopiedBytesFloor,
                              kCopiedBytesPerSourceByte * std::uint64_t{doc.source_size})) {}

  Status Run(const RecordType& type, void* out) {
    if (nodes_.empty()) return {};
    TRY(Place(0, FieldKind::kRecord, &type, out, false));
    TRY(WalkFrames(
        stack_, nodes_, [](const Frame& f) { return f.list; },
        [this](const Frame& f, std::uint32_t item) {
          return Element(item, *f.type, f.target, f.copied);
        },
        [this](const Frame& f, std::uint32_t key, std::uint32_t value) {
          return Pair(key, value, *f.type, f.target, f.copied);
        }));
    if (!wrong_.empty()) return Fail(UnmarshalErrors());
    return {};
  }

 private:
  // A mapping being decoded into a record, or a sequence into a list: the
  // children [next, end) are still to be done.
  struct Frame {
    std::uint32_t next;
    std::uint32_t end;
    bool list;
    const RecordType* type;  // the record, or the list's element
    void* target;            // the record, or the std::vector
    bool copied;             // reached through an alias
  };

  // A value of the wrong kind, kept small and formatted only at the end.
  struct Wrong {
    std::uint32_t node;
    FieldKind kind;
    const RecordType* type;
  };

  // Counts one look at a value and resolves an alias to its anchored node.
  // `copied` is set when the value was reached through an alias, and stays
  // set for what lies below it.
  Result<std::uint32_t> Visit(std::uint32_t index, bool& copied) {
    if (++visits_ > budget_) {
      return Fail("yaml: document contains excessive aliasing");
    }
    const Node& node = nodes_[index];
    if (node.kind != NodeKind::kAlias) return index;
    copied = true;
    return node.target;
  }

  // Counts bytes that an alias copies into the output.
  Status Copy(std::uint64_t bytes) {
    copied_bytes_ += bytes;
    if (copied_bytes_ > copy_budget_) {
      return Fail("yaml: document contains excessive aliasing: aliases copy more than " +
                  std::to_string(copy_budget_) + " bytes");
    }
    return {};
  }

  void PushChildren(std::uint32_t container, bool list, const RecordType* type,
                    void* target, bool copied) {
    if (container + 1 == nodes_[container].end) return;  // no children
    stack_.push_back(Frame{container + 1, nodes_[container].end, list, type,
                           target, copied});
  }

  Status Pair(std::uint32_t key, std::uint32_t value, const RecordType& type,
              void* record, bool copied) {
    bool key_copied = copied;
    const Node& key_node = nodes_[TRY(Visit(key, key_copied))];
    if (key_node.kind != NodeKind::kScalar) return {};
    if (IsMergeKey(doc_, key_node)) return Merge(value, type, record, copied);
    const Field* field = type.Find(doc_.Value(key_node));
    if (field == nullptr) return {};
    return Place(value, field->kind, field->type, field->locate(record), copied);
  }

  // Decodes `value` into `slot`, a field of the given kind.
  Status Place(std::uint32_t value, FieldKind kind, const RecordType* type,
               void* slot, bool copied) {
    const std::uint32_t index = TRY(Visit(value, copied));
    const Node& node = nodes_[index];
    const bool null = IsNull(doc_, node);
    switch (kind) {
      case FieldKind::kText:
        if (node.kind == NodeKind::kScalar) {
          auto& text = *static_cast<std::string*>(slot);
          if (null) {
            text.clear();
          } else {
            if (copied) TRY(Copy(node.value_size));
            text.assign(doc_.Value(node));
          }
          return {};
        }
        break;
      case FieldKind::kList:
        if (null || node.kind == NodeKind::kSequence) {
          type->clear_list(slot);
          if (!null) PushChildren(index, true, type, slot, copied);
          return {};
        }
        break;
      case FieldKind::kRecord:
        if (null) {
          type->reset(slot);
          return {};
        }
        if (node.kind == NodeKind::kMapping) {
          PushChildren(index, false, type, slot, copied);
          return {};
        }
        break;
    }
    wrong_.push_back(Wrong{index, kind, type});
    return {};
  }

  // One item of a list of records.
  Status Element(std::uint32_t item, const RecordType& type, void* list, bool copied) {
    const std::uint32_t index = TRY(Visit(item, copied));
    const Node& node = nodes_[index];
    const bool null = IsNull(doc_, node);
    if (!null && node.kind != NodeKind::kMapping) {
      wrong_.push_back(Wrong{index, FieldKind::kRecord, &type});
      return {};
    }
    if (copied) TRY(Copy(type.size));
    void* record = type.append(list);
    if (!null) PushChildren(index, false, &type, record, copied);
    return {};
  }

  Status Merge(std::uint32_t value, const RecordType& type, void* record, bool copied) {
    static constexpr std::string_view kBadMerge =
        "yaml: map merge requires map or sequence of maps as the value";
    const std::uint32_t index = TRY(Visit(value, copied));
    const Node& node = nodes_[index];
    if (node.kind == NodeKind::kMapping) {
      PushChildren(index, false, &type, record, copied);
      return {};
    }
    if (node.kind != NodeKind::kSequence) return Fail(std::string(kBadMerge));
    // Pushed first to last, the frames run last to first, so the first
    // mapping of the sequence is applied last and wins.
    for (std::uint32_t i = index + 1; i < node.end; i = nodes_[i].end) {
      bool item_copied = copied;
      const std::uint32_t item = TRY(Visit(i, item_copied));
      if (nodes_[item].kind != NodeKind::kMapping) {
        return Fail(std::string(kBadMerge));
      }
      PushChildren(item, false, &type, record, item_copied);
    }
    return {};
  }

  std::string UnmarshalErrors() const {
    std::string text = "yaml: unmarshal errors:";
    for (const Wrong& wrong : wrong_) {
      const Node& node = nodes_[wrong.node];
      text += "\n  line ";
      text += std::to_string(node.line);
      text += ": cannot unmarshal ";
      text += ShortTag(doc_, node);
      if (node.kind == NodeKind::kScalar) {
        const std::string_view value = doc_.Value(node);
        text += " `";
        if (value.size() > kShownWhole) {
          text += value.substr(0, kShownCut);
          text += "...";
        } else {
          text += value;
        }
        text += '`';
      }
      text += " into ";
      switch (wrong.kind) {
        case FieldKind::kText: text += "string"; break;
        case FieldKind::kList: text += "[]"; [[fallthrough]];
        case FieldKind::kRecord: text += wrong.type->name; break;
      }
    }
    return text;
  }

  const Document& doc_;
  const std::vector<Node>& nodes_;
  const std::uint64_t budget_;
  std::uint64_t visits_ = 0;
  const std::uint64_t copy_budget_;
  std::uint64_t copied_bytes_ = 0;
  std::vector<Frame> stack_;
  std::vector<Wrong> wrong_;
};

}  // namespace

Status Unmarshal(const Document& doc, const RecordType& type, void* out) {
  return Decoder(doc).Run(type, out);
}

Status Unmarshal(std::string_view bytes, const RecordType& type, void* out) {
  const Document doc = TRY(Parse(bytes));
  return Unmarshal(doc, type, out);
}

}  // namespace platform::yaml

#include "internal/platform/yaml/unmarshal.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/text/ascii.h"
#include "internal/platform/yaml/resolve.h"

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

// Repeated keys are told by a bit per field of the record; a record with
// more fields than this is not checked for them.
constexpr std::size_t kMaxTrackedFields = 32;

using Items = std::vector<std::unique_ptr<Located>>;

class Decoder {
 public:
  Decoder(const Document& doc, Notes notes)
      : doc_(doc),
        nodes_(doc.nodes),
        notes_(notes),
        budget_(kExpansionAllowance + kExpansionPerNode * nodes_.size()),
        copy_budget_(std::max(kCopiedBytesFloor,
                              kCopiedBytesPerSourceByte * std::uint64_t{doc.source_size})) {}

  Status Run(const RecordType& type, void* out) {
    root_ = &type;
    if (notes_.located != nullptr) *notes_.located = Located(type, 0);
    if (nodes_.empty()) return {};
    TRY(Place(0, Into{FieldKind::kRecord, &type, out}, false, notes_.located, nullptr));
    // Each frame is the children still to visit of one mapping (key and
    // value pairs) or one sequence (elements), as [next, end). A visit may
    // push the frame of its child's own children, so deep documents use no
    // recursion.
    while (!stack_.empty()) {
      const std::size_t at = stack_.size() - 1;
      Frame& top = stack_[at];
      if (top.next == top.end) {
        stack_.pop_back();
        continue;
      }
      // Copy out of `top` before a visit pushes onto the stack.
      const Frame frame = top;
      if (frame.list) {
        top.next = nodes_[frame.next].end;
        TRY(Element(frame.next, frame));
      } else {
        const std::uint32_t key = frame.next;
        const std::uint32_t value = nodes_[key].end;
        top.next = nodes_[value].end;
        std::uint32_t set = 0;
        TRY(Pair(key, value, frame, set));
        stack_[at].set |= set;
      }
    }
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
    Located* located;        // the record's place, when noted
    Items* items;            // the list's places, when noted
    std::uint32_t set = 0;   // a mapping: a bit per field its keys set
  };

  // Where a value goes: a field of the given kind at `target`, and the
  // record that holds the field (none for the root).
  struct Into {
    FieldKind kind;
    const RecordType* type;  // as Field::type
    void* target;
    const Field* field = nullptr;
    const RecordType* holder = nullptr;
    void* record = nullptr;
  };

  // A value of the wrong kind, kept small and formatted only at the end.
  struct Wrong {
    std::uint32_t node;  // the value
    std::uint32_t at;    // where it stands: the value, or the alias to it
    FieldKind kind;
    const RecordType* type;
  };

  void Note(Finding finding) {
    if (notes_.findings != nullptr) notes_.findings->push_back(std::move(finding));
  }

  // Fails with `text`, noted as `finding` with that text.
  std::unexpected<Error> Refuse(Finding finding, std::string text) {
    finding.text = text;
    Note(std::move(finding));
    return Fail(std::move(text));
  }

  Finding At(Finding::Kind kind, std::uint32_t index) const {
    Finding f;
    f.kind = kind;
    f.line = nodes_[index].line;
    f.column = nodes_[index].column;
    return f;
  }

  // Counts one look at a value and resolves an alias to its anchored node.
  // `copied` is set when the value was reached through an alias, and stays
  // set for what lies below it.
  Result<std::uint32_t> Visit(std::uint32_t index, bool& copied) {
    if (++visits_ > budget_) {
      return Refuse(At(Finding::Kind::kAliasBudget, index),
                    "yaml: document contains excessive aliasing");
    }
    const Node& node = nodes_[index];
    if (node.kind != NodeKind::kAlias) return index;
    copied = true;
    return node.target;
  }

  // Counts bytes that an alias copies into the output.
  Status Copy(std::uint64_t bytes, std::uint32_t index) {
    copied_bytes_ += bytes;
    if (copied_bytes_ > copy_budget_) {
      return Refuse(At(Finding::Kind::kAliasBudget, index),
                    "yaml: document contains excessive aliasing: aliases copy more than " +
                        std::to_string(copy_budget_) + " bytes");
    }
    return {};
  }

  void PushChildren(std::uint32_t container, bool list, const RecordType* type,
                    void* target, bool copied, Located* located, Items* items) {
    if (container + 1 == nodes_[container].end) return;  // no children
    stack_.push_back(Frame{container + 1, nodes_[container].end, list, type,
                           target, copied, located, items});
  }

  // Whether a value only defines anchors: some node of it carries one.
  bool DefinesAnchors(std::uint32_t value) const {
    for (std::uint32_t i = value; i < nodes_[value].end; ++i) {
      if (nodes_[i].anchored) return true;
    }
    return false;
  }

  void Skipped(std::uint32_t key, std::uint32_t value, std::string_view name,
               const RecordType& type) {
    if (notes_.findings == nullptr) return;
    Finding f = At(Finding::Kind::kUnknownKey, key);
    f.key = std::string(name);
    f.record = &type;
    const std::string lower = text::AsciiLower(name);
    for (const Field& field : type.fields) {
      if (text::AsciiLower(field.key) == lower) {
        f.kind = Finding::Kind::kWrongCase;
        f.field = &field;
      }
    }
    f.anchors = f.kind == Finding::Kind::kUnknownKey && &type == root_ && DefinesAnchors(value);
    Note(std::move(f));
  }

  // One key and its value of a mapping decoded into `frame`'s record; `set`
  // receives the bit of the field that the key set.
  Status Pair(std::uint32_t key, std::uint32_t value, const Frame& frame, std::uint32_t& set) {
    bool key_copied = frame.copied;
    const std::uint32_t key_index = TRY(Visit(key, key_copied));
    const Node& key_node = nodes_[key_index];
    if (key_node.kind != NodeKind::kScalar) return {};
    const RecordType& type = *frame.type;
    if (IsMergeKey(doc_, key_node)) return Merge(value, frame);
    const std::string_view name = doc_.Value(key_node);
    const Field* field = type.Find(name);
    if (field == nullptr) {
      Skipped(key, value, name, type);
      return {};
    }
    const std::size_t number = static_cast<std::size_t>(field - type.fields.data());
    if (number < kMaxTrackedFields) {
      set = std::uint32_t{1} << number;
      if ((frame.set & set) != 0 && notes_.findings != nullptr) {
        Finding f = At(Finding::Kind::kDuplicateKey, key);
        f.key = std::string(name);
        f.record = &type;
        f.field = field;
        Note(std::move(f));
      }
    }
    Located::Slot* slot = nullptr;
    if (frame.located != nullptr) {
      slot = &frame.located->At(*field);
      slot->key_line = nodes_[key].line;
    }
    return Place(value,
                 Into{field->kind, field->type, field->locate(frame.target), field, &type,
                      frame.target},
                 frame.copied, nullptr, slot);
  }

  // A value of the wrong kind: a Section record that holds it keeps the
  // first one; any other is listed in the failure.
  void Mismatch(std::uint32_t index, std::uint32_t at, const Into& into, bool item) {
    if (into.holder != nullptr && into.holder->misfit != nullptr) {
      Misfit& m = *into.holder->misfit(into.record);
      if (m.line == 0) m = Misfit{nodes_[index].line, into.field, item};
      return;
    }
    wrong_.push_back(Wrong{index, at, into.kind, into.type});
  }

  // A Texts field: every item a scalar, decoded here (a list of scalars
  // needs no frame of its own).
  Status PlaceTexts(std::uint32_t seq, const Into& into, bool copied) {
    auto& texts = *static_cast<std::vector<std::string>*>(into.target);
    texts.clear();
    for (std::uint32_t i = seq + 1; i < nodes_[seq].end; i = nodes_[i].end) {
      bool item_copied = copied;
      const std::uint32_t index = TRY(Visit(i, item_copied));
      const Node& node = nodes_[index];
      if (node.kind != NodeKind::kScalar) {
        Into item = into;
        item.kind = FieldKind::kText;
        Mismatch(index, i, item, true);
        continue;
      }
      std::string& text = texts.emplace_back();
      if (IsNull(doc_, node)) continue;
      if (item_copied) TRY(Copy(node.value_size, i));
      text.assign(doc_.Value(node));
    }
    return {};
  }

  // Decodes `value` into `target`, a field of the given kind. Its place goes
  // to `located` (the root) or to `slot` (a field of a noted record).
  Status Place(std::uint32_t value, const Into& into, bool copied, Located* located,
               Located::Slot* slot) {
    const std::uint32_t index = TRY(Visit(value, copied));
    const Node& node = nodes_[index];
    const bool null = IsNull(doc_, node);
    const RecordType* type = into.type;
    void* target = into.target;
    switch (into.kind) {
      case FieldKind::kText:
        if (node.kind == NodeKind::kScalar) {
          auto& text = *static_cast<std::string*>(target);
          if (null) {
            text.clear();
          } else {
            if (copied) TRY(Copy(node.value_size, value));
            text.assign(doc_.Value(node));
          }
          return {};
        }
        break;
      case FieldKind::kTexts:
        if (null) {
          static_cast<std::vector<std::string>*>(target)->clear();
          return {};
        }
        if (node.kind == NodeKind::kSequence) return PlaceTexts(index, into, copied);
        break;
      case FieldKind::kList:
        if (null || node.kind == NodeKind::kSequence) {
          type->clear_list(target);
          if (slot != nullptr) slot->items.clear();
          if (!null) {
            PushChildren(index, true, type, target, copied, nullptr,
                         slot != nullptr ? &slot->items : nullptr);
          }
          return {};
        }
        break;
      case FieldKind::kOptional:
      case FieldKind::kRecord:
        // Given at all, an Optional is there: a section written as null, or
        // as something else, is one that its check will refuse.
        if (into.kind == FieldKind::kOptional) target = type->emplace(target);
        if (type->misfit != nullptr && !null && node.kind != NodeKind::kMapping) {
          Misfit& m = *type->misfit(target);
          if (m.line == 0) m = Misfit{node.line, nullptr, false};
          return {};
        }
        if (slot != nullptr && (null || !slot->record)) {
          slot->record = std::make_unique<Located>(*type, node.line);
        }
        if (slot != nullptr) located = slot->record.get();
        if (located != nullptr && located->line() == 0) *located = Located(*type, node.line);
        if (null) {
          type->reset(target);
          return {};
        }
        if (node.kind == NodeKind::kMapping) {
          PushChildren(index, false, type, target, copied, located, nullptr);
          return {};
        }
        break;
    }
    Mismatch(index, value, into, false);
    return {};
  }

  // One item of a list of records.
  Status Element(std::uint32_t item, const Frame& frame) {
    bool copied = frame.copied;
    const RecordType& type = *frame.type;
    const std::uint32_t index = TRY(Visit(item, copied));
    const Node& node = nodes_[index];
    const bool null = IsNull(doc_, node);
    if (!null && node.kind != NodeKind::kMapping) {
      wrong_.push_back(Wrong{index, item, FieldKind::kRecord, &type});
      return {};
    }
    if (copied) TRY(Copy(type.size, item));
    void* record = type.append(frame.target);
    Located* located = nullptr;
    if (frame.items != nullptr) {
      located = frame.items
                    ->emplace_back(notes_.items_only ? std::make_unique<Located>(node.line)
                                                     : std::make_unique<Located>(type, node.line))
                    .get();
      located->set_item_line(nodes_[item].line);
      if (notes_.items_only) located = nullptr;
    }
    if (!null) PushChildren(index, false, &type, record, copied, located, nullptr);
    return {};
  }

  Status Merge(std::uint32_t value, const Frame& frame) {
    static constexpr std::string_view kBadMerge =
        "yaml: map merge requires map or sequence of maps as the value";
    bool copied = frame.copied;
    const std::uint32_t index = TRY(Visit(value, copied));
    const Node& node = nodes_[index];
    if (node.kind == NodeKind::kMapping) {
      PushChildren(index, false, frame.type, frame.target, copied, frame.located, nullptr);
      return {};
    }
    if (node.kind != NodeKind::kSequence) {
      return Refuse(At(Finding::Kind::kMerge, value), std::string(kBadMerge));
    }
    // Pushed first to last, the frames run last to first, so the first
    // mapping of the sequence is applied last and wins.
    for (std::uint32_t i = index + 1; i < node.end; i = nodes_[i].end) {
      bool item_copied = copied;
      const std::uint32_t item = TRY(Visit(i, item_copied));
      if (nodes_[item].kind != NodeKind::kMapping) {
        return Refuse(At(Finding::Kind::kMerge, i), std::string(kBadMerge));
      }
      PushChildren(item, false, frame.type, frame.target, item_copied, frame.located, nullptr);
    }
    return {};
  }

  // The line the failure lists for one value of the wrong kind.
  std::string WrongLine(const Wrong& wrong) const {
    const Node& node = nodes_[wrong.node];
    std::string text = "line ";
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
      case FieldKind::kTexts: text += "[]string"; break;
      case FieldKind::kList: text += "[]"; [[fallthrough]];
      case FieldKind::kOptional:
      case FieldKind::kRecord: text += wrong.type->name; break;
    }
    return text;
  }

  std::string UnmarshalErrors() {
    std::string text = "yaml: unmarshal errors:";
    for (const Wrong& wrong : wrong_) {
      std::string line = WrongLine(wrong);
      text += "\n  ";
      text += line;
      if (notes_.findings != nullptr) {
        Finding f = At(Finding::Kind::kWrongKind, wrong.at);
        f.text = std::move(line);
        Note(std::move(f));
      }
    }
    return text;
  }

  const Document& doc_;
  const std::vector<Node>& nodes_;
  const Notes notes_;
  const RecordType* root_ = nullptr;
  const std::uint64_t budget_;
  std::uint64_t visits_ = 0;
  const std::uint64_t copy_budget_;
  std::uint64_t copied_bytes_ = 0;
  std::vector<Frame> stack_;
  std::vector<Wrong> wrong_;
};

}  // namespace

Status Unmarshal(const Document& doc, const RecordType& type, void* out, Notes notes) {
  return Decoder(doc, notes).Run(type, out);
}

Status Unmarshal(std::string_view bytes, const RecordType& type, void* out, Notes notes) {
  Finding failure;
  auto doc = Parse(bytes, notes.findings != nullptr ? &failure : nullptr);
  if (!doc) {
    if (notes.findings != nullptr) notes.findings->push_back(std::move(failure));
    return std::unexpected(std::move(doc.error()));
  }
  return Unmarshal(*doc, type, out, notes);
}

}  // namespace platform::yaml

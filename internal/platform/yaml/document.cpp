#include "internal/platform/yaml/document.h"

#include <yaml.h>

#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

namespace platform::yaml {
namespace {

// Owns one libyaml parser reading from `bytes`; libyaml detects the encoding
// from a byte-order mark and assumes UTF-8 without one.
class EventParser {
 public:
  explicit EventParser(std::string_view bytes) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (ok_) {
      yaml_parser_set_input_string(
          &parser_, reinterpret_cast<const unsigned char*>(bytes.data()),
          bytes.size());
    }
  }
  ~EventParser() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  bool initialized() const { return ok_; }
  yaml_parser_t& get() { return parser_; }

 private:
  yaml_parser_t parser_{};
  bool ok_ = false;
};

class Event {
 public:
  Event() = default;
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  yaml_event_t event_{};
};

Finding SyntaxError(const yaml_parser_t& parser) {
  Finding f;
  f.kind = Finding::Kind::kSyntax;
  f.text = "yaml: ";
  if (parser.error == YAML_MEMORY_ERROR) {
    f.text += "out of memory";
    return f;
  }
  // Reader errors (bad encoding, control characters) carry a byte offset but
  // no position; scanner and parser errors carry the problem's mark.
  if (parser.error == YAML_SCANNER_ERROR || parser.error == YAML_PARSER_ERROR) {
    f.line = static_cast<std::uint32_t>(parser.problem_mark.line + 1);
    f.column = static_cast<std::uint32_t>(parser.problem_mark.column + 1);
    f.text += "line ";
    f.text += std::to_string(f.line);
    f.text += ": ";
  }
  f.text += parser.problem != nullptr ? parser.problem : "unknown error";
  return f;
}

Finding At(Finding::Kind kind, const yaml_event_t& e, std::string text) {
  Finding f;
  f.kind = kind;
  f.line = static_cast<std::uint32_t>(e.start_mark.line + 1);
  f.column = static_cast<std::uint32_t>(e.start_mark.column + 1);
  f.text = std::move(text);
  return f;
}

std::string_view View(const yaml_char_t* text) {
  return text == nullptr ? std::string_view()
                         : std::string_view(reinterpret_cast<const char*>(text));
}

class Builder {
 public:
  explicit Builder(Finding* failure) : failure_(failure) {}

  Result<Document> Run(std::string_view bytes) {
    EventParser parser(bytes);
    if (!parser.initialized()) {
      Finding f;
      f.text = "yaml: out of memory";
      return Refuse(std::move(f));
    }
    doc_.source_size = bytes.size();
    for (;;) {
      Event event;
      if (yaml_parser_parse(&parser.get(), event.get()) == 0) {
        return Refuse(SyntaxError(parser.get()));
      }
      const yaml_event_t& e = *event;
      switch (e.type) {
        case YAML_NO_EVENT:
        case YAML_STREAM_START_EVENT:
        case YAML_DOCUMENT_START_EVENT:
          break;
        case YAML_DOCUMENT_END_EVENT:
        case YAML_STREAM_END_EVENT:
          // Stop at the end of the first document: nothing after it is read.
          return std::move(doc_);
        case YAML_ALIAS_EVENT:
          TRY(AddAlias(e));
          break;
        case YAML_SCALAR_EVENT: {
          const auto& s = e.data.scalar;
          Node* node = TRY(Add(NodeKind::kScalar, e, s.anchor, s.tag));
          node->plain = s.style == YAML_PLAIN_SCALAR_STYLE;
          const auto [begin, size] = TRY(Keep(
              e, std::string_view(reinterpret_cast<const char*>(s.value), s.length)));
          node->value_begin = begin;
          node->value_size = size;
          node->end = static_cast<std::uint32_t>(doc_.nodes.size());
          break;
        }
        case YAML_SEQUENCE_START_EVENT:
          TRY(Open(NodeKind::kSequence, e, e.data.sequence_start.anchor,
                   e.data.sequence_start.tag,
                   e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE));
          break;
        case YAML_MAPPING_START_EVENT:
          TRY(Open(NodeKind::kMapping, e, e.data.mapping_start.anchor,
                   e.data.mapping_start.tag,
                   e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE));
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          doc_.nodes[open_.back().index].end =
              static_cast<std::uint32_t>(doc_.nodes.size());
          if (open_.back().flow) --flow_depth_;
          open_.pop_back();
          break;
      }
    }
  }

 private:
  // libyaml's scanner does work proportional to the flow nesting depth for
  // every token, so a file of a few megabytes nested a million brackets deep
  // would take hours. Block nesting costs it nothing extra and is unbounded.
  static constexpr std::size_t kMaxFlowDepth = 100;

  struct OpenContainer {
    std::uint32_t index;
    bool flow;
  };

  // An open container's `end` stays 0 until its end event; no node can end
  // at index 0, so 0 marks "still open".
  static constexpr std::uint32_t kOpen = 0;

  std::unexpected<Error> Refuse(Finding finding) {
    std::string text = finding.text;
    if (failure_ != nullptr) *failure_ = std::move(finding);
    return Fail(std::move(text));
  }

  // Appends `bytes` to the document's text; returns where they stand.
  Result<std::pair<std::uint32_t, std::uint32_t>> Keep(const yaml_event_t& e,
                                                       std::string_view bytes) {
    constexpr std::size_t kMost = std::numeric_limits<std::uint32_t>::max();
    if (bytes.size() > kMost - doc_.text.size()) {
      return Refuse(At(Finding::Kind::kSyntax, e, "yaml: document too large"));
    }
    const auto begin = static_cast<std::uint32_t>(doc_.text.size());
    doc_.text.append(bytes);
    return std::pair{begin, static_cast<std::uint32_t>(bytes.size())};
  }

  Result<Node*> AddNode(NodeKind kind, const yaml_event_t& e) {
    if (doc_.nodes.size() >= std::numeric_limits<std::uint32_t>::max()) {
      return Refuse(At(Finding::Kind::kSyntax, e, "yaml: document too large"));
    }
    Node& node = doc_.nodes.emplace_back();
    node.kind = kind;
    node.line = static_cast<std::uint32_t>(e.start_mark.line + 1);
    node.column = static_cast<std::uint32_t>(e.start_mark.column + 1);
    return &node;
  }

  Result<Node*> Add(NodeKind kind, const yaml_event_t& e,
                    const yaml_char_t* anchor, const yaml_char_t* tag) {
    Node* node = TRY(AddNode(kind, e));
    const std::string_view tag_text = View(tag);
    if (!tag_text.empty()) {
      const auto [begin, size] = TRY(Keep(e, tag_text));
      node->tag_begin = begin;
      node->tag_size = size;
    }
    if (anchor != nullptr) {
      node->anchored = true;
      // A later anchor of the same name replaces the earlier one for the
      // aliases that follow it.
      anchors_.insert_or_assign(std::string(View(anchor)),
                                static_cast<std::uint32_t>(doc_.nodes.size() - 1));
    }
    return node;
  }

  Status Open(NodeKind kind, const yaml_event_t& e, const yaml_char_t* anchor,
              const yaml_char_t* tag, bool flow) {
    if (flow && ++flow_depth_ > kMaxFlowDepth) {
      return Refuse(At(Finding::Kind::kSyntax, e,
                       "yaml: line " + std::to_string(e.start_mark.line + 1) +
                           ": exceeded max flow nesting depth of " +
                           std::to_string(kMaxFlowDepth)));
    }
    TRY(Add(kind, e, anchor, tag));
    open_.push_back(
        OpenContainer{static_cast<std::uint32_t>(doc_.nodes.size() - 1), flow});
    return {};
  }

  Status AddAlias(const yaml_event_t& e) {
    const std::string name(View(e.data.alias.anchor));
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return Refuse(At(Finding::Kind::kAnchor, e, "yaml: unknown anchor '" + name + "' referenced"));
    }
    const std::uint32_t target = it->second;
    if (doc_.nodes[target].end == kOpen) {
      return Refuse(
          At(Finding::Kind::kAnchor, e, "yaml: anchor '" + name + "' value contains itself"));
    }
    Node* node = TRY(AddNode(NodeKind::kAlias, e));
    node->target = target;
    node->end = static_cast<std::uint32_t>(doc_.nodes.size());
    return {};
  }

  Finding* const failure_;
  Document doc_;
  std::vector<OpenContainer> open_;  // containers whose end event is pending
  std::size_t flow_depth_ = 0;
  std::unordered_map<std::string, std::uint32_t> anchors_;
};

}  // namespace

Result<Document> Parse(std::string_view bytes, Finding* failure) {
  return Builder(failure).Run(bytes);
}

}  // namespace platform::yaml

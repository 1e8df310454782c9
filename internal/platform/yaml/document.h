// A YAML document as a flat list of nodes, built from libyaml's event parser.
//
// Nodes are stored in document (pre-)order: a sequence's items and a
// mapping's keys and values follow their container, and every node records
// `end`, the index one past its last descendant. Walking and skipping a
// subtree therefore never recurses, however deeply the document nests, and
// destroying a document frees two vectors. Aliases are resolved while
// building: an alias node names the anchored node it stands for, which is
// always complete (never one of the alias's own ancestors), so the nodes form
// an acyclic graph.
//
// Parse is a pure function of its input and safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error/result.h"
#include "internal/platform/yaml/finding.h"

namespace platform::yaml {

enum class NodeKind : std::uint8_t { kScalar, kSequence, kMapping, kAlias };

struct Node {
  NodeKind kind = NodeKind::kScalar;
  // A scalar written without quotes and without a block indicator; only such
  // a scalar takes its type from its look (null, bool, int, float).
  bool plain = false;
  bool anchored = false;     // an anchor is written on it
  std::uint32_t line = 0;    // line where the node starts, counted from 1
  std::uint32_t column = 0;  // column where it starts, counted from 1
  std::uint32_t end = 0;     // index one past the node's last descendant
  std::uint32_t target = 0;  // kAlias: index of the anchored node
  // Scalar bytes and explicit tag (full form, e.g. "tag:yaml.org,2002:str")
  // as ranges of Document::text; an empty tag means none was written. The
  // text stays under 4 GiB (Parse refuses a larger one), so 32 bits cover
  // it: a large configuration holds millions of nodes, and their size is
  // the start's high-water mark.
  std::uint32_t value_begin = 0;
  std::uint32_t value_size = 0;
  std::uint32_t tag_begin = 0;
  std::uint32_t tag_size = 0;
};

struct Document {
  // Empty when the stream holds no document; otherwise nodes[0] is the root.
  std::vector<Node> nodes;
  std::string text;
  // Bytes of the stream the document was read from; alias expansion is
  // bounded in proportion to it.
  std::size_t source_size = 0;

  std::string_view Value(const Node& node) const {
    return std::string_view(text).substr(node.value_begin, node.value_size);
  }
  std::string_view Tag(const Node& node) const {
    return std::string_view(text).substr(node.tag_begin, node.tag_size);
  }
};

// Builds the first document of the YAML stream in `bytes` (UTF-8, or UTF-8 or
// UTF-16 with a byte-order mark); later documents are not read. Returns the
// document, or one of these error texts:
//   "yaml: line N: <problem>"  a syntax fault (without "line N: " when the
//                              reader names no line, e.g. invalid UTF-8)
//   "yaml: unknown anchor '<name>' referenced"
//   "yaml: anchor '<name>' value contains itself"
//   "yaml: document too large"  4 Gi nodes, or 4 GiB of scalars and tags
//   "yaml: line N: exceeded max flow nesting depth of 100"  more than 100
//                              nested [ ] or { } collections; block nesting
//                              has no bound
// On failure, `failure` (when given) receives the same text as a finding
// with the place the reader names: the fault's mark, or the alias.
[[nodiscard]] Result<Document> Parse(std::string_view bytes, Finding* failure = nullptr);

}  // namespace platform::yaml

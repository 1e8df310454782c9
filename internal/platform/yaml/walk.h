// The depth-first walk the decoders of a document share. A document's nodes
// lie in one array, each node followed by its descendants; the walk keeps a
// stack of frames, each the children still to visit of one mapping (key and
// value pairs) or one sequence (elements), as the index range [next, end).
// Visiting a child may push the frame of that child's own children, so deep
// documents cost no recursion.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/platform/error/result.h"
#include "internal/platform/yaml/document.h"

namespace platform::yaml {

// Visits the children of every frame on `stack` until it is empty, or until a
// visit fails with its error. `Frame` has `next` and `end`; `is_list(frame)`
// tells a sequence's frame from a mapping's; `element(frame, item)` and
// `pair(frame, key, value)` visit one child and return a Status.
template <class Frame, class IsList, class Element, class Pair>
Status WalkFrames(std::vector<Frame>& stack, const std::vector<Node>& nodes, IsList is_list,
                  Element element, Pair pair) {
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.end) {
      stack.pop_back();
      continue;
    }
    // Copy out of `top` before a visit pushes onto the stack.
    const Frame frame = top;
    if (is_list(frame)) {
      top.next = nodes[frame.next].end;
      TRY(element(frame, frame.next));
    } else {
      const std::uint32_t key = frame.next;
      const std::uint32_t value = nodes[key].end;
      top.next = nodes[value].end;
      TRY(pair(frame, key, value));
    }
  }
  return {};
}

}  // namespace platform::yaml

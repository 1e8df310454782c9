// Decodes a YAML document into a record described by a schema (schema.h).
//
// Rules:
//   - Keys are matched exactly; keys the schema does not name, and keys that
//     are not scalars, are skipped without a look at their values (but for
//     the anchors in the value of a skipped root key, when findings are noted).
//   - Keys take effect in document order: a repeated key decodes again into
//     the same field (a text or list is replaced, a record keeps the keys the
//     later mapping does not give).
//   - The merge key "<<" decodes its value (a mapping, an alias of one, or a
//     sequence of those, applied from the last to the first) into the mapping
//     that holds it, at its place among the keys.
//   - A value of the wrong kind is recorded and decoding goes on; at the end
//     all of them fail together as
//       "yaml: unmarshal errors:\n  line N: cannot unmarshal !!tag `value` into type"
//     with one such line per value, in document order.
//   - A merge value of another kind fails at once with "yaml: map merge
//     requires map or sequence of maps as the value"; so does alias expansion
//     far beyond the document's own size, with "yaml: document contains
//     excessive aliasing", and aliases that copy more than 64 times the
//     stream's bytes (at least 64 MiB) of texts and list records, with
//     "yaml: document contains excessive aliasing: aliases copy more than N
//     bytes".
// The walk keeps its own stack, so neither document depth nor merge chains
// use the machine stack. `out` may hold values already; decoding writes into
// it as the rules say and leaves it partly written on failure.
//
// Pure apart from writing `out`; safe to call from several threads on
// different outputs.
#pragma once

#include <string_view>
#include <vector>

#include "internal/platform/error/result.h"
#include "internal/platform/yaml/document.h"
#include "internal/platform/yaml/finding.h"
#include "internal/platform/yaml/located.h"
#include "internal/platform/yaml/schema.h"

namespace platform::yaml {

// What a caller may ask the decoder to note besides the values; each is
// filled when given. `findings` receives, in document order, every key that
// is skipped (unknown, in other letter case, or repeated in its mapping)
// and every fault that refuses the document, at its place; `located`
// receives where each decoded record and key was written.
struct Notes {
  std::vector<Finding>* findings = nullptr;
  Located* located = nullptr;
  // With `located`: note only the root and where each item of its lists
  // stands (item_line and line), not what lies within the items. What a
  // caller that wants each entry's line costs is then a few bytes an item.
  bool items_only = false;
};

// Decodes the document into `out`, a record of `type`. An empty document or
// a null root leaves `out` as it is. Returns the failure texts above.
[[nodiscard]] Status Unmarshal(const Document& doc, const RecordType& type,
                               void* out, Notes notes = {});

// Parses `bytes` (Parse in document.h, with its failure texts, noted as a
// finding too) and decodes the first document into `out`.
[[nodiscard]] Status Unmarshal(std::string_view bytes, const RecordType& type,
                               void* out, Notes notes = {});

template <class R>
[[nodiscard]] Status Unmarshal(std::string_view bytes,
                               const RecordSchema<R>& schema, R& out) {
  return Unmarshal(bytes, schema.type, &out);
}

}  // namespace platform::yaml

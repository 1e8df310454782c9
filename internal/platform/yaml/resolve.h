// Tag resolution: which YAML 1.1 type a node has, in the short form that
// error texts show ("!!str", "!!int", "!!map", ...). Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "internal/platform/yaml/document.h"

namespace platform::yaml {

// The YAML 1.1 type of a plain scalar written without a tag: "!!null" (empty,
// ~, null, Null, NULL), "!!bool" (y, yes, true, on, n, no, false, off in
// their lower, capitalised and upper forms), "!!int" (binary 0b, octal 0,
// decimal, hexadecimal 0x, base 60), "!!float" (decimal with a point,
// base 60 with a point, .inf, .nan), otherwise "!!str".
std::string_view ResolvePlain(std::string_view value);

// The node's tag in short form: a written tag ("tag:yaml.org,2002:int" as
// "!!int", a local tag such as "!point" unchanged), otherwise the resolved
// one: "!!map", "!!seq", ResolvePlain for a plain scalar, "!!str" for any
// other scalar. `node` must not be an alias.
std::string ShortTag(const Document& doc, const Node& node);

// A scalar that stands for no value: a plain untagged null form, or a scalar
// tagged !!null.
bool IsNull(const Document& doc, const Node& node);

// The merge key: the plain untagged scalar "<<", or a scalar tagged !!merge.
bool IsMergeKey(const Document& doc, const Node& node);

}  // namespace platform::yaml

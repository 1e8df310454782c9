// Standard Base64 (RFC 4648: the alphabet A-Z a-z 0-9 + /, padded with '='),
// for the token of basic authorization and the keys and values that etcd's
// gateway carries. Pure and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {

// `bytes` encoded, padded to a multiple of four characters.
std::string Base64(std::string_view bytes);

// The bytes that `text` encodes; the padding may be left out. nullopt on a
// character outside the alphabet or a length that no encoding has.
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace platform::text

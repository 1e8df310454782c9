// The configuration decoder on arbitrary bytes: it returns a configuration
// or an error, never crashes, and its error texts keep their fixed forms.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/appconfig/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto config = appconfig::Decode(bytes);
  if (!config && !config.error().text.starts_with("yaml: ")) std::abort();
  return 0;
}

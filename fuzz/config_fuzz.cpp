// The configuration decoder on arbitrary bytes: it returns a configuration
// or an error, never crashes, and its error texts keep their fixed forms.
// Decoding with notes gives the same result, and the notes agree with it:
// the findings that refuse the document are there exactly when decoding
// fails, each one's text is in the failure, and the places of the decoded
// lists line up with the lists.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/appconfig/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto config = appconfig::Decode(bytes);
  if (!config && !config.error().text.starts_with("yaml: ")) std::abort();

  appconfig::AppConfig noted;
  std::vector<platform::yaml::Finding> findings;
  platform::yaml::Located located;
  const platform::Status status =
      appconfig::DecodeInto(bytes, noted, platform::yaml::Notes{&findings, &located});
  if (status.has_value() != config.has_value()) std::abort();
  if (!status && status.error().text != config.error().text) std::abort();
  bool refused = false;
  for (const platform::yaml::Finding& f : findings) {
    if (!f.Refuses()) continue;
    refused = true;
    if (status || f.text.empty() || status.error().text.find(f.text) == std::string::npos) {
      std::abort();
    }
  }
  if (refused == status.has_value()) std::abort();
  if (status) {
    const auto count = [&](std::string_view key) {
      std::size_t n = 0;
      while (located.Item(key, n) != nullptr) ++n;
      return n;
    };
    if (count("links") != noted.Links.size() || count("callStats") != noted.CallStats.size()) {
      std::abort();
    }
  }
  return 0;
}

// The Prometheus reply decoder on arbitrary bodies with a status code taken
// from the first two bytes: it decodes or fails with "<type>: <message>".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/platform/prometheus/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Mostly 200, the code that carries a body worth decoding.
  const long status = data[0] < 128 ? 200 : 100 + (data[0] * 256 + data[1]) % 500;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
  const auto reply = platform::prometheus::DecodeReply(status, body);
  if (!reply && reply.error().text.find(": ") == std::string::npos) std::abort();
  return 0;
}

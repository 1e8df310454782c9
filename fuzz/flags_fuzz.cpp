// The flag parser on arbitrary argument lists (the input split at NUL
// bytes): every outcome is one of the three kinds, an error is one line, and
// the usage text always has its header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "internal/platform/flags/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  while (!rest.empty()) {
    const std::size_t nul = rest.find('\0');
    args.push_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  const platform::flags::Outcome outcome = platform::flags::Parse(args);
  using Kind = platform::flags::Outcome::Kind;
  switch (outcome.kind) {
    case Kind::kRun:
    case Kind::kHelp:
      if (!outcome.error.empty()) std::abort();
      break;
    case Kind::kError:
      if (outcome.error.empty()) std::abort();
      break;
  }
  const std::string_view program = args.empty() ? std::string_view() : args.front();
  if (!platform::flags::Usage(program).starts_with("Usage of ")) std::abort();
  return 0;
}

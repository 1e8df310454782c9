#include "cmd/check/once.h"

#include <unistd.h>

#include <string_view>

namespace check {

int RunOnce(const appconfig::AppConfig&) {
  constexpr std::string_view kLine = "prom2kivo-check: -once is not available in this build\n";
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, kLine.data(), kLine.size());
  return 1;
}

}  // namespace check

#include "internal/platform/prometheus/form.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/platform/prometheus/value_text.h"

namespace platform::prometheus {
namespace {

// application/x-www-form-urlencoded: unreserved bytes as they are, the blank
// as '+', everything else %XX in upper-case hex.
void AppendFormEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
}

std::string TimeText(std::chrono::system_clock::time_point at) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::int64_t seconds = since_epoch / 1'000'000'000;
  std::int64_t nanos = since_epoch % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  return ValueText(static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9);
}

}  // namespace

std::string EncodeForm(const Client& client, std::string_view expr,
                       std::chrono::system_clock::time_point at) {
  const std::string time = TimeText(at);
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  fields.reserve(client.address_fields.size() + 2);
  fields.emplace_back("query", expr);
  fields.emplace_back("time", time);
  for (const FormField& f : client.address_fields) fields.emplace_back(f.key, f.value);
  // Sorted by key only: values of one key keep their order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out.push_back('&');
    AppendFormEscaped(out, key);
    out.push_back('=');
    AppendFormEscaped(out, value);
  }
  return out;
}

}  // namespace platform::prometheus

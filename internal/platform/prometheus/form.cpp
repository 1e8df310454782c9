/*
 * Turns one query into form text by gathering views of the key and value pairs, ordering them by
 * key and escaping them into one string.
 */
#include "internal/platform/prometheus/form.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "internal/platform/prometheus/value_text.h"

#include "internal/platform/text/form.h"

namespace platform::prometheus {
namespace {


std::string TimeText(std::chrono::system_clock::time_point at) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  std::int64_t seconds = since_epoch / 1'000'000'000;
  std::int64_t nanos = since_epoch % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1.5 s
  // splits into -1 and -500000000, which become -2 and 500000000.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  return ValueText(static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9);
}

}  // namespace

std::string EncodeForm(const Client& client, std::string_view expr,
                       std::chrono::system_clock::time_point at) {
  // Must stay alive until the form is written, since the pairs hold only views.
  const std::string time = TimeText(at);
  std::vector<std::pair<std::string_view, std::string_view>> fields;
  fields.reserve(client.address_fields.size() + 2);
  fields.emplace_back("query", expr);
  fields.emplace_back("time", time);
  // Added last, so an address field named "query" follows the run's own after sorting.
  for (const FormField& f : client.address_fields) fields.emplace_back(f.key, f.value);
  // Sorted by key only: values of one key keep their order.
  std::stable_sort(fields.begin(), fields.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out.push_back('&');
    text::AppendFormEscaped(out, key);
    out.push_back('=');
    text::AppendFormEscaped(out, value);
  }
  return out;
}

}  // namespace platform::prometheus

// A Prometheus server as one run sees it: the parsed `prometheus` address,
// turned once into the URLs of the instant-query endpoint. Plain data; a run
// makes its own and drops it at the end.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/error/result.h"

namespace platform::prometheus {

struct FormField {
  std::string key;
  std::string value;
};

struct Client {
  // The endpoint with the address's own query part, as the POST goes out.
  std::string post_url;
  // The endpoint without query part; the GET fallback appends "?" + form.
  std::string get_url;
  // The fields of the address's query part, decoded, in address order; they
  // travel in every query form as well.
  std::vector<FormField> address_fields;
};

// Parses `address` (scheme, user information, host, port and query kept as
// written; trailing slashes of the path dropped) and joins its path with
// "/api/v1/query", removing doubled slashes and dot segments. Returns the
// client, or an error naming the parser's complaint (never the address, which
// may carry a password). Thread-safe.
[[nodiscard]] Result<Client> NewClient(std::string_view address);

// Lexical path cleaning of a rooted path: doubled slashes, "." and ".."
// segments removed; "" and "/" give "/". Pure.
std::string CleanPath(std::string_view path);

}  // namespace platform::prometheus

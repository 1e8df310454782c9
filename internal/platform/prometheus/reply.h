// Decoding of an instant-query reply: status code first, then the JSON
// envelope ("status", "data", "errorType", "error", "warnings"), then the
// result in "data". Pure (no I/O), so it can be fuzzed; thread-safe, each
// thread reusing its own JSON parser.
#pragma once

#include <string_view>
#include <vector>

#include "internal/platform/error/result.h"
#include "internal/platform/prometheus/sample.h"

namespace platform::prometheus {

enum class ResultKind { kVector, kScalar, kMatrix };

struct QueryResult {
  ResultKind kind = ResultKind::kVector;
  std::vector<Sample> samples;  // a vector's samples in reply order
};

// Decodes the final reply of a query. Returns the result (a scalar or a
// matrix is decoded and only reported by its kind), or an error whose text
// is "<type>: <message>":
//   2xx/400/422 with a body that is not a valid envelope: bad_response
//     with the decoder's message (204: the body is not read, so the missing
//     result fails the decoding);
//   400/422 with status "success": "bad_response: inconsistent body for
//     response code";
//   status "error": "<errorType>: <error>";
//   other 4xx: "client_error: client error: <code>";
//   5xx: "server_error: server error: <code>" (the body is not read);
//   any other code: "bad_response: bad response code <code>";
//   result type "string" or missing: bad_response mentioning
//     `unexpected value type "string"` / `unexpected value type "<ValNone>"`;
//   any other unknown type: `unknown value type "<name>"`;
//   a sample value not given as quoted text: "sample value must be a quoted
//     string".
[[nodiscard]] Result<QueryResult> DecodeReply(long status, std::string_view body);

}  // namespace platform::prometheus

/*
 * Decodes a reply in stages that narrow from the HTTP status code to the JSON envelope, then to
 * the result type and its sample points. The first failed check ends the decoding with an error,
 * so no partial list of samples is returned. The JSON elements and text views passed between the
 * stages point into the simdjson parser that read the body, and are usable only until it parses
 * again or is destroyed. Whatever leaves here is therefore copied into strings and doubles.
 */
#include "internal/platform/prometheus/reply.h"

#include <simdjson.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>

#include "internal/platform/text/ascii.h"
#include "internal/platform/text/quote.h"

namespace platform::prometheus {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

std::unexpected<Error> BadResponse(std::string_view message) {
  std::string text = "bad_response: ";
  text += message;
  return Fail(std::move(text));
}

using text::EqualsIgnoreCase;

// A name or value from the answer in double quotes, as the error texts show it.
std::string Quote(std::string_view s) { return text::Quote(s, text::QuoteStyle::kAsciiControls); }

// Reads a sample value as Prometheus writes it: a decimal, "NaN", "+Inf" or
// "-Inf" (other spellings of infinity accepted as well).
std::optional<double> ParseValue(std::string_view text) {
  // The sign is taken off first and put back at the end, because from_chars accepts no leading
  // plus. "-Inf" becomes negative with "Inf" left to compare, while "+-1" still starts with a sign
  // afterwards and is refused.
  bool negative = false;
  std::string_view rest = text;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  if (EqualsIgnoreCase(rest, "inf") || EqualsIgnoreCase(rest, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (EqualsIgnoreCase(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // from_chars would otherwise take its own spellings ("nan(123)") and a
  // second sign; only plain digits are left for it.
  if (rest.empty() || rest.front() == '+' || rest.front() == '-' ||
      !(std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == '.')) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, ec] =
      std::from_chars(rest.data(), rest.data() + rest.size(), value, std::chars_format::general);
  // The whole text must be consumed, so "1.5x" is refused although 1.5 parses. A number beyond the
  // range of a double, such as "1e999", sets an error code and is refused too.
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return negative ? -value : value;
}

// The parser types a number by how it is written: 1700000000 arrives as INT64 and 1700000000.5 as
// DOUBLE, and both are valid timestamps.
bool IsNumber(element e) {
  const element_type t = e.type();
  return t == element_type::INT64 || t == element_type::UINT64 || t == element_type::DOUBLE;
}

// [<evaluation time>, "<value>"]
Result<double> DecodePoint(element point) {
  simdjson::dom::array pair;
  // get() returns an error code that tests true on failure, here and in the checks below. The
  // order matters: the size is read only once the array has been obtained.
  if (point.get_array().get(pair) || pair.size() != 2) {
    return BadResponse("sample point must be a two-element array");
  }
  auto it = pair.begin();
  // The timestamp is only checked for its type; its value is dropped, and the caller receives the
  // sample value alone.
  if (!IsNumber(*it)) return BadResponse("sample timestamp must be a number");
  ++it;
  std::string_view text;
  if ((*it).get_string().get(text)) {
    return BadResponse("sample value must be a quoted string");
  }
  const std::optional<double> value = ParseValue(text);
  if (!value) return BadResponse("invalid sample value " + Quote(text));
  return *value;
}

// A sample without "metric", or with null there, has no labels and is still valid. Labels keep the
// order of the reply, and a single value that is not a string fails the whole reply.
Result<std::vector<Label>> DecodeMetric(element parent) {
  std::vector<Label> labels;
  element metric;
  if (parent["metric"].get(metric) || metric.is_null()) return labels;
  simdjson::dom::object object;
  if (metric.get_object().get(object)) {
    return BadResponse("sample metric must be a JSON object");
  }
  labels.reserve(object.size());
  for (auto field : object) {
    std::string_view value;
    if (field.value.get_string().get(value)) {
      return BadResponse("label value must be a string");
    }
    // Both texts are copied because the views die with the parser's document, while the labels
    // travel on to the caller.
    labels.push_back(Label{std::string(field.key), std::string(value)});
  }
  return labels;
}

// A missing or null list is read as an empty one.
Result<std::optional<simdjson::dom::array>> OptionalArray(element parent, std::string_view key,
                                                          std::string_view what) {
  element e;
  if (parent[key].get(e) || e.is_null()) return std::nullopt;
  simdjson::dom::array array;
  if (e.get_array().get(array)) return BadResponse(std::string(what) + " must be a JSON array");
  return array;
}

// A missing or null "result" gives an empty vector rather than an error, but a listed sample
// without "value" fails the whole reply, including the samples already read.
Result<std::vector<Sample>> DecodeVector(element data) {
  std::vector<Sample> samples;
  const auto result = TRY(OptionalArray(data, "result", "vector result"));
  if (!result) return samples;
  samples.reserve(result->size());
  for (element item : *result) {
    if (!item.is_object()) return BadResponse("vector sample must be a JSON object");
    Sample sample;
    sample.labels = TRY(DecodeMetric(item));
    element point;
    if (item["value"].get(point)) return BadResponse("vector sample has no value");
    sample.value = TRY(DecodePoint(point));
    samples.push_back(std::move(sample));
  }
  return samples;
}

// Checks the point and discards its value. Unlike the list results, a scalar has no empty form: a
// missing "result" is refused here, and a null one fails in DecodePoint because it is not an
// array.
Status DecodeScalar(element data) {
  element point;
  if (data["result"].get(point)) return BadResponse("scalar result is missing");
  TRY(DecodePoint(point));
  return {};
}

// Walks every series and point only to validate them, keeping nothing, so a malformed matrix is
// reported as a bad response rather than as a matrix.
Status DecodeMatrix(element data) {
  const auto result = TRY(OptionalArray(data, "result", "matrix result"));
  if (!result) return {};
  for (element series : *result) {
    if (!series.is_object()) return BadResponse("matrix series must be a JSON object");
    TRY(DecodeMetric(series));
    const auto points = TRY(OptionalArray(series, "values", "matrix values"));
    // A series with no "values" list counts as one without points, and the remaining series are
    // still checked.
    if (!points) continue;
    for (element point : *points) TRY(DecodePoint(point));
  }
  return {};
}

Result<QueryResult> DecodeData(std::optional<element> data) {
  std::string_view type;
  // Kept apart from the text so that an absent type and an empty one differ: without "resultType"
  // the answer is the <ValNone> error, while an empty string falls through to the unknown type
  // error.
  bool has_type = false;
  if (data && !data->is_null()) {
    if (!data->is_object()) return BadResponse("data must be a JSON object");
    element type_element;
    if (!(*data)["resultType"].get(type_element) && !type_element.is_null()) {
      if (type_element.get_string().get(type)) {
        return BadResponse("resultType must be a string");
      }
      has_type = true;
    }
  }
  // Absent data, null data and a null or missing "resultType" all end here. Past this point data
  // is known to hold an object, which the dereferences below rely on.
  if (!has_type) return BadResponse("unexpected value type \"<ValNone>\"");

  QueryResult out;
  if (type == "vector") {
    out.kind = ResultKind::kVector;
    out.samples = TRY(DecodeVector(*data));
  } else if (type == "scalar") {
    out.kind = ResultKind::kScalar;
    TRY(DecodeScalar(*data));
  } else if (type == "matrix") {
    out.kind = ResultKind::kMatrix;
    TRY(DecodeMatrix(*data));
  } else if (type == "string") {
    return BadResponse("unexpected value type \"string\"");
  } else {
    return BadResponse("unknown value type " + Quote(type));
  }
  return out;
}

// An optional text member of the envelope; null reads as absent.
Result<std::optional<std::string_view>> EnvelopeText(simdjson::dom::object envelope,
                                                     std::string_view key) {
  element e;
  if (envelope[key].get(e) || e.is_null()) return std::nullopt;
  std::string_view text;
  if (e.get_string().get(text)) {
    return BadResponse("envelope field \"" + std::string(key) + "\" must be a string");
  }
  return text;
}

Result<QueryResult> DecodeEnvelopeWith(simdjson::dom::parser& parser, std::string& padded,
                                       long status, std::string_view body);

// Replies up to this size reuse their thread's parser; a larger one gets a
// parser of its own, so that one huge reply does not leave a thread holding
// buffers of its size for good.
constexpr std::size_t kReuseParserUpTo = 1 << 20;

Result<QueryResult> DecodeEnvelope(long status, std::string_view body) {
  // A body of exactly 1048576 bytes still uses the thread's buffers; one byte more takes the local
  // ones. Those may be destroyed on return because the result owns its strings.
  if (body.size() > kReuseParserUpTo) {
    simdjson::dom::parser parser;
    std::string padded;
    return DecodeEnvelopeWith(parser, padded, status, body);
  }
  // Each thread keeps its parser and a padded copy buffer, so repeated
  // queries of a run allocate nothing once they have grown.
  thread_local simdjson::dom::parser parser;
  thread_local std::string padded;
  return DecodeEnvelopeWith(parser, padded, status, body);
}

Result<QueryResult> DecodeEnvelopeWith(simdjson::dom::parser& parser, std::string& padded,
                                       long status, std::string_view body) {
  // simdjson may read a few bytes past the end of its input, so the buffer needs spare capacity
  // beyond the body. Reserving before the copy guarantees it, and assign keeps that capacity.
  padded.reserve(body.size() + simdjson::SIMDJSON_PADDING);
  padded.assign(body.data(), body.size());

  element root;
  // The false tells the parser not to make its own padded copy, which is correct only because of
  // the reserve above. The buffer must not be changed while the parse runs.
  if (const auto err = parser.parse(padded.data(), padded.size(), false).get(root)) {
    return BadResponse(simdjson::error_message(err));
  }
  simdjson::dom::object envelope;
  if (root.get_object().get(envelope)) return BadResponse("envelope must be a JSON object");

  // The envelope's fields are all checked for type before any is acted on, so a reply with status
  // "error" whose "warnings" is a number reports the malformed warnings, not the server's error.
  const auto state = TRY(EnvelopeText(envelope, "status"));
  const auto error_type = TRY(EnvelopeText(envelope, "errorType"));
  const auto error_text = TRY(EnvelopeText(envelope, "error"));
  element warnings;
  // Warnings are validated and then dropped; they do not reach the result.
  if (!envelope["warnings"].get(warnings) && !warnings.is_null()) {
    simdjson::dom::array list;
    if (warnings.get_array().get(list)) return BadResponse("warnings must be a JSON array");
    for (element w : list) {
      if (!w.is_string()) return BadResponse("warnings must be strings");
    }
  }
  std::optional<element> data;
  element data_element;
  if (!envelope["data"].get(data_element)) data = data_element;

  // These two codes announce a failed query, so a body claiming success contradicts them. With
  // status "error" they pass on to the next check, which reports the server's own message.
  if ((status == 400 || status == 422) && state == "success") {
    return BadResponse("inconsistent body for response code");
  }
  // Applies to 2xx replies too. An errorType of "bad_data" with error "x" gives "bad_data: x"; an
  // absent part leaves its side of the colon empty.
  if (state == "error") {
    std::string text(error_type.value_or(""));
    text += ": ";
    text += error_text.value_or("");
    return Fail(std::move(text));
  }
  return DecodeData(data);
}

}  // namespace

// The order of the tests carries the rules: 204 is taken out before the 2xx range, which would
// parse its body, and 400 and 422 before the general 4xx branch, which would lose the server's
// message. A redirect such as 302 reaches the last line.
Result<QueryResult> DecodeReply(long status, std::string_view body) {
  if (status == 204) return DecodeData(std::nullopt);
  if ((status >= 200 && status < 300) || status == 400 || status == 422) {
    return DecodeEnvelope(status, body);
  }
  if (status >= 400 && status < 500) {
    return Fail("client_error: client error: " + std::to_string(status));
  }
  if (status >= 500 && status < 600) {
    return Fail("server_error: server error: " + std::to_string(status));
  }
  return BadResponse("bad response code " + std::to_string(status));
}

}  // namespace platform::prometheus

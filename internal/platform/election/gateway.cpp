/*
 * Builds the JSON bodies of the election's lease, range and transaction requests, and turns the
 * replies into lease numbers, remaining seconds, holders and claims. Every decoder goes through
 * Parse first, which singles out error replies, and then reads fields with Int or FirstKv where it
 * needs them. The parsed objects and text views point into a parser shared by all decoders on the
 * same thread, so they hold only until the next Parse there; results are therefore copied out
 * before a decoder returns.
 */
#include "internal/platform/election/gateway.h"

#include <simdjson.h>

#include <array>
#include <charconv>

#include "internal/platform/text/base64.h"

namespace platform::election {
namespace {

using simdjson::dom::element;
using simdjson::dom::object;

// The gateway's replies are small; a body past this is not one of them.
constexpr std::size_t kMaxReply = 64 * 1024;
// etcd's gRPC code for a lease or key that does not exist.
constexpr std::int64_t kNotFound = 5;

std::unexpected<Error> Bad(std::string_view cause) {
  return Fail("bad reply from etcd: " + std::string(cause));
}

// Parses `body` into `parser`'s document; fails on a body that is not a
// JSON object, and with etcd's own text when the object is an error reply.
Result<object> Parse(simdjson::dom::parser& parser, std::string_view body,
                     std::int64_t* error_code = nullptr) {
  if (body.size() > kMaxReply) return Bad("reply larger than " + std::to_string(kMaxReply) + " bytes");
  object root;
  if (auto err = parser.parse(body.data(), body.size()).get(root)) {
    return Bad(simdjson::error_message(err));
  }
  std::string_view message;
  // Election's Call hands on bodies with a status below 500, so a refusal such as an unknown lease
  // arrives here as ordinary JSON and is told apart by these fields.
  if (root["error"].get(message) == simdjson::SUCCESS ||
      root["message"].get(message) == simdjson::SUCCESS) {
    std::int64_t code = 0;
    // An error without a numeric code gets 0, which can't be mistaken for kNotFound.
    if (root["code"].get(code) != simdjson::SUCCESS) code = 0;
    if (error_code != nullptr) *error_code = code;
    return Fail(message.empty() ? std::string("etcd error") : std::string(message));
  }
  return root;
}

// A 64-bit number the gateway writes as a decimal text (or, leniently, as a
// JSON number). A missing field is `absent`.
Result<std::int64_t> Int(object parent, std::string_view field, std::int64_t absent) {
  element value;
  // The protobuf JSON mapping may omit fields that hold their default, so a missing field is a
  // value here and not an error.
  if (parent[field].get(value) != simdjson::SUCCESS) return absent;
  std::int64_t number = 0;
  if (value.get(number) == simdjson::SUCCESS) return number;
  std::string_view text;
  if (value.get(text) != simdjson::SUCCESS) return Bad(std::string(field) + " is not a number");
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be a number: "12x" stops early at the x, and a value beyond 64 bits sets
  // ec.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Bad(std::string(field) + " is not a number");
  }
  return number;
}

// The first key-value of a range reply, if any.
Result<std::optional<Holder>> FirstKv(object range) {
  simdjson::dom::array kvs;
  // A range reply without kvs means that nobody holds the key, which Campaign takes as leave to
  // claim it.
  if (range["kvs"].get(kvs) != simdjson::SUCCESS) return std::optional<Holder>();
  for (element kv_element : kvs) {
    object kv;
    if (kv_element.get(kv) != simdjson::SUCCESS) return Bad("kvs entry is not an object");
    std::string_view value64;
    if (kv["value"].get(value64) != simdjson::SUCCESS) value64 = "";
    std::optional<std::string> value = text::DecodeBase64(value64);
    if (!value) return Bad("value is not Base64");
    Holder holder;
    holder.value = std::move(*value);
    // A key attached to no lease yields 0, which Campaign never takes for its own lease.
    holder.lease = TRY(Int(kv, "lease", 0));
    return std::optional<Holder>(std::move(holder));
  }
  return std::optional<Holder>();
}

// One parser per thread lets decoders run concurrently without a lock and reuses its buffers
// between replies.
simdjson::dom::parser& Parser() {
  thread_local simdjson::dom::parser parser;
  return parser;
}

}  // namespace

std::string GrantBody(std::chrono::seconds ttl) {
  return R"({"TTL":")" + std::to_string(ttl.count()) + R"("})";
}

std::string LeaseBody(std::int64_t lease) { return R"({"ID":")" + std::to_string(lease) + R"("})"; }

std::string RangeBody(std::string_view key) {
  return R"({"key":")" + text::Base64(key) + R"("})";
}

std::string ClaimBody(std::string_view key, std::string_view value, std::int64_t lease) {
  const std::string key64 = text::Base64(key);
  // Base64 keeps quotes and backslashes in the key or value from breaking the JSON. The failure
  // branch reads the key within the same transaction, so a losing instance learns the holder
  // without another request.
  return R"({"compare":[{"target":"CREATE","result":"EQUAL","key":")" + key64 +
         R"(","create_revision":"0"}],"success":[{"request_put":{"key":")" + key64 +
         R"(","value":")" + text::Base64(value) + R"(","lease":")" + std::to_string(lease) +
         R"("}}],"failure":[{"request_range":{"key":")" + key64 + R"("}}]})";
}

Result<std::int64_t> DecodeGrant(std::string_view body) {
  const object root = TRY(Parse(Parser(), body));
  const std::int64_t lease = TRY(Int(root, "ID", 0));
  // Zero stands for "no lease" in the election's state, so it must not pass as a granted one.
  if (lease == 0) return Bad("no lease granted");
  return lease;
}

Result<std::int64_t> DecodeKeepAlive(std::string_view body) {
  const object root = TRY(Parse(Parser(), body));
  object result;
  if (root["result"].get(result) != simdjson::SUCCESS) return Bad("no result");
  // An expired lease's TTL may be left out; the resulting 0 makes KeepAlive give up leadership.
  return TRY(Int(result, "TTL", 0));
}

Result<std::optional<Holder>> DecodeRange(std::string_view body) {
  const object root = TRY(Parse(Parser(), body));
  return FirstKv(root);
}

Result<Claim> DecodeClaim(std::string_view body) {
  const object root = TRY(Parse(Parser(), body));
  Claim claim;
  bool succeeded = false;
  // A lost claim may come without this field, so its absence counts as not taken.
  if (root["succeeded"].get(succeeded) != simdjson::SUCCESS) succeeded = false;
  claim.taken = succeeded;
  if (succeeded) return claim;
  simdjson::dom::array responses;
  // The holder stays empty here, and Campaign then reports "another instance".
  if (root["responses"].get(responses) != simdjson::SUCCESS) return claim;
  for (element response : responses) {
    object range;
    if (response["response_range"].get(range) != simdjson::SUCCESS) continue;
    claim.holder = TRY(FirstKv(range));
    break;
  }
  return claim;
}

Status DecodeRevoke(std::string_view body) {
  std::int64_t code = 0;
  auto root = Parse(Parser(), body, &code);
  // The code stays 0 when the body isn't valid JSON, so only an error reply from etcd can count as
  // already revoked.
  if (!root && code == kNotFound) return {};
  if (!root) return std::unexpected(root.error());
  return {};
}

}  // namespace platform::election

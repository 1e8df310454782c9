// The requests of the leader election to etcd's v3 JSON gateway and the
// decoding of its replies. Keys and values travel in Base64 and 64-bit
// numbers as decimal texts, as the gateway writes them. Pure and
// thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/error/result.h"

namespace platform::election {

// Paths under an endpoint's base URL.
inline constexpr std::string_view kGrantPath = "/v3/lease/grant";
inline constexpr std::string_view kKeepAlivePath = "/v3/lease/keepalive";
inline constexpr std::string_view kRevokePath = "/v3/lease/revoke";
inline constexpr std::string_view kRangePath = "/v3/kv/range";
inline constexpr std::string_view kTxnPath = "/v3/kv/txn";

// Who holds the key: its value and the lease it is attached to.
struct Holder {
  std::string value;
  std::int64_t lease = 0;
};

// The outcome of a claim: whether this instance put the key, otherwise who
// holds it (nullopt when it went again between compare and read, which a
// transaction rules out but a reply may still lack).
struct Claim {
  bool taken = false;
  std::optional<Holder> holder;
};

// Request bodies.
std::string GrantBody(std::chrono::seconds ttl);
std::string LeaseBody(std::int64_t lease);  // keep-alive and revoke
std::string RangeBody(std::string_view key);
// A transaction that puts `key` = `value` with `lease` only when the key
// does not exist (its create revision is 0), and otherwise reads it.
std::string ClaimBody(std::string_view key, std::string_view value, std::int64_t lease);

// Reply decoders. Each fails with "bad reply from etcd: <cause>" when the
// body is not the reply it should be, or with etcd's own error text when
// the body carries one ("etcdserver: requested lease not found").
[[nodiscard]] Result<std::int64_t> DecodeGrant(std::string_view body);  // the lease
// The lease's remaining seconds; 0 when the lease no longer exists.
[[nodiscard]] Result<std::int64_t> DecodeKeepAlive(std::string_view body);
[[nodiscard]] Result<std::optional<Holder>> DecodeRange(std::string_view body);
[[nodiscard]] Result<Claim> DecodeClaim(std::string_view body);
// Success of a revoke; a lease that is already gone counts as revoked.
[[nodiscard]] Status DecodeRevoke(std::string_view body);

}  // namespace platform::election

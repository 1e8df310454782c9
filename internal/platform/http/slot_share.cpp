#include "internal/platform/http/slot_share.h"

#include <algorithm>
#include <functional>

namespace platform::http {
namespace {

// A sender's share: an eighth, so that the few senders whose peer hangs on
// a loop hold a bounded part of the slots; a healthy sender needs one at a
// time (its runs deliver in turn) and rarely more than a few.
constexpr std::size_t kSenderShare = 8;
// A path's share: half, so that a path that never answers leaves the other
// half to the origin's other paths.
constexpr std::size_t kPathShare = 2;
constexpr std::size_t kLeastSenderShare = 2;
// Kept for senders that hold none: a quarter.
constexpr std::size_t kReserveShare = 4;

}  // namespace

ShareLimits LimitsOf(const PoolSettings& settings) {
  ShareLimits limits;
  limits.slots = settings.max_in_flight_per_origin;
  if (!settings.share_slots) return limits;
  // At least two where there are: an entry whose runs overlap on a slow
  // peer keeps two going on a many-core host (9 query slots a loop on 15).
  limits.per_sender =
      std::max(limits.slots / kSenderShare, std::min<std::size_t>(limits.slots, kLeastSenderShare));
  if (settings.share_by_path) limits.per_path = std::max<std::size_t>(limits.slots / kPathShare, 1);
  limits.reserve = limits.slots / kReserveShare;
  return limits;
}

std::uint64_t PathKey(std::string_view path) { return std::hash<std::string_view>{}(path); }

std::size_t SlotShares::Find(const Counts& counts, std::uint64_t key) {
  for (const auto& [k, n] : counts) {
    if (k == key) return n;
  }
  return 0;
}

void SlotShares::Add(Counts& counts, std::uint64_t key) {
  for (auto& [k, n] : counts) {
    if (k == key) {
      ++n;
      return;
    }
  }
  counts.emplace_back(key, 1);
}

void SlotShares::Remove(Counts& counts, std::uint64_t key) {
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it->first != key) continue;
    if (--it->second == 0) {
      *it = counts.back();
      counts.pop_back();
    }
    return;
  }
}

std::size_t SlotShares::HeldBy(std::uint64_t sender) const {
  return sender == 0 ? 0 : Find(by_sender_, sender);
}

std::size_t SlotShares::HeldOn(std::uint64_t path_key) const { return Find(by_path_, path_key); }

bool SlotShares::MayTake(std::uint64_t sender, std::uint64_t path_key) const {
  if (in_flight_ >= limits_.slots) return false;
  if (limits_.per_sender == 0 && limits_.per_path == 0) return true;  // not shared
  const std::size_t held = HeldBy(sender);
  if (limits_.per_sender != 0 && held >= limits_.per_sender) return false;
  if (limits_.per_path != 0 && HeldOn(path_key) >= limits_.per_path) return false;
  return held == 0 || limits_.slots - in_flight_ > limits_.reserve;
}

void SlotShares::Take(std::uint64_t sender, std::uint64_t path_key) {
  ++in_flight_;
  if (limits_.per_sender != 0 && sender != 0) Add(by_sender_, sender);
  if (limits_.per_path != 0) Add(by_path_, path_key);
}

void SlotShares::Give(std::uint64_t sender, std::uint64_t path_key) {
  if (in_flight_ > 0) --in_flight_;
  if (limits_.per_sender != 0 && sender != 0) Remove(by_sender_, sender);
  if (limits_.per_path != 0) Remove(by_path_, path_key);
}

}  // namespace platform::http

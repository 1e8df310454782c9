#include "internal/platform/http/slot_share.h"

#include <algorithm>

namespace platform::http {
namespace {

// A sender's share: an eighth, so that the few senders whose peer hangs on
// a loop hold a bounded part of the slots; a healthy sender needs one at a
// time (its runs deliver in turn) and rarely more than a few.
constexpr std::size_t kSenderShare = 8;
// A path's share: half, so that a path that never answers leaves the other
// half to the origin's other paths.
constexpr std::size_t kPathShare = 2;
// Kept for senders that hold none: a quarter.
constexpr std::size_t kReserveShare = 4;

}  // namespace

ShareLimits LimitsOf(const PoolSettings& settings) {
  ShareLimits limits;
  limits.slots = settings.max_in_flight_per_origin;
  if (!settings.share_slots) return limits;
  limits.per_sender = std::max<std::size_t>(limits.slots / kSenderShare, 1);
  if (settings.share_by_path) limits.per_path = std::max<std::size_t>(limits.slots / kPathShare, 1);
  limits.reserve = limits.slots / kReserveShare;
  return limits;
}

std::size_t SlotShares::HeldBy(std::uint64_t sender) const {
  if (sender == 0) return 0;
  const auto it = by_sender_.find(sender);
  return it == by_sender_.end() ? 0 : it->second;
}

std::size_t SlotShares::HeldOn(std::string_view path) const {
  const auto it = by_path_.find(path);
  return it == by_path_.end() ? 0 : it->second;
}

bool SlotShares::MayTake(std::uint64_t sender, std::string_view path) const {
  if (in_flight_ >= limits_.slots) return false;
  const std::size_t held = HeldBy(sender);
  if (limits_.per_sender != 0 && held >= limits_.per_sender) return false;
  if (limits_.per_path != 0 && HeldOn(path) >= limits_.per_path) return false;
  return held == 0 || limits_.slots - in_flight_ > limits_.reserve;
}

void SlotShares::Take(std::uint64_t sender, std::string_view path) {
  ++in_flight_;
  if (sender != 0) ++by_sender_[sender];
  if (limits_.per_path == 0) return;
  if (auto it = by_path_.find(path); it != by_path_.end()) {
    ++it->second;
  } else {
    by_path_.emplace(std::string(path), 1);
  }
}

void SlotShares::Give(std::uint64_t sender, std::string_view path) {
  if (in_flight_ > 0) --in_flight_;
  if (sender != 0) {
    if (auto it = by_sender_.find(sender); it != by_sender_.end() && --it->second == 0) {
      by_sender_.erase(it);
    }
  }
  if (limits_.per_path == 0) return;
  if (auto it = by_path_.find(path); it != by_path_.end() && --it->second == 0) by_path_.erase(it);
}

}  // namespace platform::http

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

SlotShares::SlotShares(ShareLimits limits) : limits_(limits) {
  if (limits_.per_sender != 0) by_sender_.Size(limits_.slots);
  if (limits_.per_path != 0) by_path_.Size(limits_.slots);
}

void SlotShares::Counts::Size(std::size_t slots) {
  std::size_t n = 4;
  while (n < 2 * slots) n *= 2;
  cells_.assign(n, {0, 0});
  mask_ = n - 1;
}

std::size_t SlotShares::Counts::Home(std::uint64_t key) const {
  // Sender keys are addresses: mix the bits before taking the low ones.
  return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ULL) >> 32) & mask_;
}

std::size_t SlotShares::Counts::Find(std::uint64_t key) const {
  if (cells_.empty()) return 0;
  for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
    if (cells_[i].first == key) return cells_[i].second;
    if (cells_[i].first == 0) return 0;
  }
}

void SlotShares::Counts::Add(std::uint64_t key) {
  if (cells_.empty()) return;
  for (std::size_t i = Home(key);; i = (i + 1) & mask_) {
    if (cells_[i].first == key) {
      ++cells_[i].second;
      return;
    }
    if (cells_[i].first == 0) {
      cells_[i] = {key, 1};
      return;
    }
  }
}

void SlotShares::Counts::Remove(std::uint64_t key) {
  if (cells_.empty()) return;
  std::size_t i = Home(key);
  while (cells_[i].first != key) {
    if (cells_[i].first == 0) return;
    i = (i + 1) & mask_;
  }
  if (--cells_[i].second != 0) return;
  // Backward shift: later keys of the run move up, so no cell is left
  // marked deleted and every search still ends at the first empty one.
  for (std::size_t j = (i + 1) & mask_; cells_[j].first != 0; j = (j + 1) & mask_) {
    const std::size_t home = Home(cells_[j].first);
    // Whether `home` lies cyclically in (i, j]: then the key stays.
    const bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (stays) continue;
    cells_[i] = cells_[j];
    i = j;
  }
  cells_[i] = {0, 0};
}

std::size_t SlotShares::HeldBy(std::uint64_t sender) const {
  return sender == 0 ? 0 : by_sender_.Find(sender);
}

std::size_t SlotShares::HeldOn(std::uint64_t path_key) const { return by_path_.Find(Stored(path_key)); }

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
  if (limits_.per_sender != 0 && sender != 0) by_sender_.Add(sender);
  if (limits_.per_path != 0) by_path_.Add(Stored(path_key));
}

void SlotShares::Give(std::uint64_t sender, std::uint64_t path_key) {
  if (in_flight_ > 0) --in_flight_;
  if (limits_.per_sender != 0 && sender != 0) by_sender_.Remove(sender);
  if (limits_.per_path != 0) by_path_.Remove(Stored(path_key));
}

}  // namespace platform::http

// How one origin's transfer slots on one loop are shared out, so that a
// sender (the caller's unit of work: the service's entry) or a path whose
// peer never answers cannot take them all. A hung transfer keeps its slot
// until its own time limit, so shares cannot be taken back once given;
// they are enforced when a slot is given:
//
//   - a sender holds at most `per_sender` of the origin's slots;
//   - a path holds at most `per_path` (0: paths are not counted);
//   - the last `reserve` free slots go only to a sender that holds none
//     there yet, so that senders which already hold slots (a hung one
//     above all) leave room for the others, however many of them there are.
//
// Sender 0 is no sender: its requests count against the origin and their
// path only, and always count as holding none. Pure bookkeeping; not
// thread-safe (a Multi owns one per origin, on its loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/platform/http/pool.h"

namespace platform::http {

struct ShareLimits {
  std::size_t slots = 0;
  std::size_t per_sender = 0;  // 0: no bound of its own
  std::size_t per_path = 0;    // 0: no bound of its own
  std::size_t reserve = 0;
};

// The limits that `settings` asks for: its per-origin bound, and when
// `share_slots` is set, a sender at most an eighth of it, a path at most
// half (only with `share_by_path`), a quarter kept for senders that hold
// none; each at least 1 (the reserve at least 0). Pure.
ShareLimits LimitsOf(const PoolSettings& settings);

class SlotShares {
 public:
  explicit SlotShares(ShareLimits limits) : limits_(limits) {}

  // Whether a request of `sender` to `path` may take a slot now.
  bool MayTake(std::uint64_t sender, std::string_view path) const;
  void Take(std::uint64_t sender, std::string_view path);
  // Gives back a slot taken with the same sender and path.
  void Give(std::uint64_t sender, std::string_view path);

  std::size_t in_flight() const { return in_flight_; }
  std::size_t HeldBy(std::uint64_t sender) const;
  std::size_t HeldOn(std::string_view path) const;
  const ShareLimits& limits() const { return limits_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  const ShareLimits limits_;
  std::size_t in_flight_ = 0;
  std::unordered_map<std::uint64_t, std::size_t> by_sender_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> by_path_;
};

}  // namespace platform::http

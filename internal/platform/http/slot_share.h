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
// path only, and always count as holding none. A path is known by a key
// (PathKey); two paths whose keys collide share one share. Pure
// bookkeeping, with no allocation once the origin's first slots are out;
// not thread-safe (a Multi owns one per origin, on its loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/http/pool.h"

namespace platform::http {

struct ShareLimits {
  std::size_t slots = 0;
  std::size_t per_sender = 0;  // 0: no bound of its own
  std::size_t per_path = 0;    // 0: no bound of its own
  std::size_t reserve = 0;
};

// The limits that `settings` asks for: its per-origin bound, and when
// `share_slots` is set, a sender at most an eighth of it (at least 2, or
// all where there are fewer), a path at most half (only with
// `share_by_path`; at least 1), a quarter kept for senders that hold
// none. Pure.
ShareLimits LimitsOf(const PoolSettings& settings);

// The key of a request's path for SlotShares. Pure.
std::uint64_t PathKey(std::string_view path);

class SlotShares {
 public:
  explicit SlotShares(ShareLimits limits);

  // Whether a request of `sender` to the path of `path_key` may take a
  // slot now.
  bool MayTake(std::uint64_t sender, std::uint64_t path_key) const;
  void Take(std::uint64_t sender, std::uint64_t path_key);
  // Gives back a slot taken with the same sender and path.
  void Give(std::uint64_t sender, std::uint64_t path_key);

  std::size_t in_flight() const { return in_flight_; }
  std::size_t HeldBy(std::uint64_t sender) const;
  std::size_t HeldOn(std::uint64_t path_key) const;
  const ShareLimits& limits() const { return limits_; }

 private:
  // Slots held by key: an open-addressing table of twice as many cells as
  // there are slots (at most one key per slot in flight), so that a
  // request costs neither an allocation nor a search of every holder. Key
  // 0 marks an empty cell.
  class Counts {
   public:
    void Size(std::size_t slots);
    std::size_t Find(std::uint64_t key) const;
    void Add(std::uint64_t key);
    void Remove(std::uint64_t key);

   private:
    std::size_t Home(std::uint64_t key) const;
    std::vector<std::pair<std::uint64_t, std::size_t>> cells_;
    std::size_t mask_ = 0;
  };
  // Path keys as the table keeps them (never 0).
  static std::uint64_t Stored(std::uint64_t path_key) { return path_key == 0 ? 1 : path_key; }

  const ShareLimits limits_;
  std::size_t in_flight_ = 0;
  Counts by_sender_;
  Counts by_path_;
};

}  // namespace platform::http

// A connection pool: the settings under which a family of requests keeps
// and reuses connections. Each event loop keeps the pool's connections in a
// libcurl multi handle of its own (multi.h); the pool itself is only the
// settings and an identity, so it is immutable and thread-safe. Pools live
// as long as the process (see QueryPool and DeliveryPool in client.h).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::http {

struct PoolSettings {
  long http_version = CURL_HTTP_VERSION_1_1;
  // HTTP/2 connections are shared by concurrent transfers.
  bool multiplex = false;
  // Idle connections older than this are closed; zero: libcurl's default.
  // The start value of Pool::max_idle_age.
  std::chrono::seconds max_idle_age{0};
  // Idle connections kept per loop, in all origins together. Enough for the
  // concurrency a loop sees: a connection closed only to be opened again
  // costs a handshake per request.
  std::size_t max_idle_total = 256;
  // Transfers in flight per origin and loop. Requests past it wait for a
  // slot; this also bounds the descriptors a hung origin can hold.
  std::size_t max_in_flight_per_origin = 64;
  // Whether those slots are shared out among the requests' senders
  // (Request::sender) and, with `share_by_path`, their paths, so that one
  // hung sender or path leaves slots to the others (slot_share.h). Off, a
  // request waits only for the origin's bound.
  bool share_slots = false;
  bool share_by_path = false;
  // Requests waiting for a slot per origin and loop. A request past it
  // fails at once: an origin slower than the load would otherwise gather
  // waiting runs, and their memory, without end. Far above what a healthy
  // origin sees: the scheduler starts at most a few hundred runs at once on
  // a loop, and a slot frees as soon as an answer comes.
  std::size_t max_waiting_per_origin = 1024;
  // Longest wait for a slot; zero: none beyond the request's own deadline.
  // The service's pools set none: the count above already bounds what
  // waits, and a hung origin then shows as its entries' skipped runs (one
  // warning each) rather than as a failed run per waiting request.
  std::chrono::seconds max_slot_wait{0};
};

// Requests of a pool that wait for a transfer slot now, and all that have
// had to wait, on every loop together (for the process's metrics).
struct SlotWaits {
  std::atomic<std::uint64_t> waiting{0};
  std::atomic<std::uint64_t> waited{0};
};

class Pool {
 public:
  explicit Pool(PoolSettings settings);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const PoolSettings& settings() const { return settings_; }
  std::uint64_t id() const { return id_; }

  // How long an idle connection stays for reuse: settings().max_idle_age
  // until KeepIdleFor sets it (the service does, from its schedules, before
  // its first run; idle_age.h). Every transfer of a loop must carry the
  // same age, since libcurl closes the idle connections older than the age
  // of whichever transfer looks. Zero: libcurl's default.
  std::chrono::seconds max_idle_age() const { return std::chrono::seconds(idle_age_.load()); }
  void KeepIdleFor(std::chrono::seconds age) { idle_age_.store(age.count()); }

  // Kept by the pool's Multis on every loop; thread-safe.
  SlotWaits& slot_waits() const { return slot_waits_; }

 private:
  const PoolSettings settings_;
  const std::uint64_t id_;
  std::atomic<std::chrono::seconds::rep> idle_age_;
  mutable SlotWaits slot_waits_;
};

}  // namespace platform::http

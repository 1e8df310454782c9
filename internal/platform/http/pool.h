// The inside of a connection pool. A request borrows an easy handle for its
// whole exchange; a handle returned after a clean exchange keeps its one
// open connection and waits, keyed by the origin it is connected to, for
// the next request to that origin. The pool, not libcurl's shared
// connection cache, does the reuse across threads because libcurl does not
// support sharing connections between concurrent threads; name lookups and
// TLS sessions are shared through a locked share handle.
//
// Thread-safe. `mu_` guards `idle_` and `stopping_`; the share handle has one lock per kind
// of data. Pools live as long as the process (see QueryPool).
#pragma once

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace platform::http {

struct PoolSettings {
  long http_version = CURL_HTTP_VERSION_1_1;
  // Idle connections older than this are closed; zero keeps them until
  // reused or dropped by the peer.
  std::chrono::seconds max_idle_age{0};
  size_t max_idle_total = 0;  // zero: no limit
  size_t max_idle_per_origin = 2;
};

class Pool {
 public:
  explicit Pool(PoolSettings settings);
  // Stops the reaper and closes the idle connections. The process-wide
  // pools are never destroyed; this is for pools a test makes.
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  const PoolSettings& settings() const { return settings_; }
  CURLSH* share() const { return share_; }

  // A handle for a request to `origin`: the most recently returned idle one
  // for it, else a new one. Returns nullptr when libcurl is out of memory.
  CURL* Acquire(const std::string& origin);
  // Takes back `handle` after a clean exchange whose last request went to
  // `origin`; keeps it idle within the limits or closes it.
  void Release(CURL* handle, std::string origin);
  // Closes `handle` and its connection.
  static void Discard(CURL* handle);
  // Closes every idle connection.
  void CloseIdle();
  size_t IdleCount();

 private:
  struct Idle {
    CURL* handle;
    std::string origin;
    std::chrono::steady_clock::time_point since;
  };

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self);
  static void Unlock(CURL*, curl_lock_data data, void* self);
  void ReapLoop();

  const PoolSettings settings_;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks_;

  std::mutex mu_;
  std::condition_variable changed_;  // idle_ changed; wakes the reaper
  std::list<Idle> idle_;             // oldest first
  bool stopping_ = false;
  std::once_flag reaper_started_;
  std::thread reaper_;  // closes idle connections past max_idle_age
};

}  // namespace platform::http

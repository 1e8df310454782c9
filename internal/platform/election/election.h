// Leader election on etcd: of the instances that share a key, one leads at
// a time. The leader holds the key through a lease of the given ttl and
// keeps the lease alive every ttl/3; the others read the key once a second
// and take it, with a lease of their own, once it is gone.
// Everything goes through etcd's v3 JSON gateway (gateway.h), sent through
// the transport and on the pool it is given (PoolSettings below), on one
// event loop; the endpoints are used in turn, moving on when one fails.
//
// Fencing: the leader may start work only while its last successful
// keep-alive was sent less than ttl/2 ago on the monotonic clock. The lease
// then cannot have expired on etcd's side, so no other instance can lead in
// the same instant, whatever the network does.
//
// The election knows nothing of what is led: callers ask MayLead before
// starting each piece of work. All its time, and every wait, comes from the
// Clock it is given.
#pragma once

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/pool.h"

namespace platform::election {

using Steady = std::chrono::steady_clock;

// A standby reads the key once a second, kPollAhead before a whole second
// of the system clock: work led by the election is commonly due on whole
// seconds, and a key taken just before one is led from that second on. One
// read a second keeps a standby's cost well under a millisecond of CPU per
// second; a leader's resignation is still taken up by the next second but one.
inline constexpr auto kPollAhead = std::chrono::milliseconds(200);

// The wait from `now` to the next standby read: to kPollAhead before a whole
// second, and never less than 100 ms, so that reads stay about a second
// apart. Pure.
std::chrono::milliseconds UntilPoll(std::chrono::system_clock::time_point now);
// Unreachable etcd is reported at most this often.
inline constexpr auto kWarnEvery = std::chrono::seconds(30);

struct Settings {
  std::vector<std::string> endpoints;  // base URLs, e.g. "http://10.0.0.1:2379"
  std::string key;
  std::chrono::seconds ttl{10};
  std::string value;  // what the key holds while this instance leads
};

// Told of the election's changes, for the process's metrics. Called on the
// election's loop; must not block.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Leading(bool leading) = 0;  // the leader gauge; on every change
  virtual void Error() = 0;                // a request to etcd failed
};

// Whether a leader whose last keep-alive was sent at `renewed` may still
// start work at `now`. Pure.
bool Fresh(Steady::time_point renewed, Steady::time_point now, std::chrono::seconds ttl);

// The connections to etcd: HTTP/1.1, a few requests at a time; idle ones
// go after 90 s (a standby's reads once a second keep one alive).
http::PoolSettings PoolSettings();

// "<host name> <process id>", the key's value for this process.
std::string InstanceValue();

class Election {
 public:
  // Not started; reads the time and waits on `clock`, and sends every
  // request through `transport` on connections of `pool` (one made with
  // PoolSettings). `observer` may be null; it and the other three must
  // outlive the election.
  Election(Settings settings, const clock::Clock& clock, http::Transport& transport,
           http::Pool& pool, Observer* observer = nullptr);
  ~Election();
  Election(const Election&) = delete;
  Election& operator=(const Election&) = delete;

  // Starts campaigning on `executor`'s loop; the loop must run for the
  // election to make progress. Call once.
  void Start(const asio::any_io_executor& executor);

  // Whether this instance may start work now: it holds the key and its
  // lease is fresh (Fresh above), and it has not resigned. Thread-safe and
  // lock-free.
  bool MayLead() const;

  // Stops campaigning and revokes the lease, if one is held, so that
  // another instance can take the key at once. Blocks at most `wait` for
  // etcd's answer. MayLead is false from the moment of the call. Never from
  // the election's loop thread. Thread-safe; later calls do nothing.
  void Resign(std::chrono::milliseconds wait = std::chrono::milliseconds(1000));

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform::election

// The systemd watchdog fed only by a healthy service: a thread that posts a
// heartbeat to every event loop of an engine and sends WATCHDOG=1 only while
// each loop has answered within half the watchdog's period. A loop that is
// wedged (a handler that never returns) stops the messages, and systemd
// restarts the service when the period runs out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/platform/engine/engine.h"

namespace platform::systemd {

class Watchdog {
 public:
  // Starts the thread for `engine` (which must outlive this) with systemd's
  // `period` (WatchdogPeriod() in notify.h). It checks and posts every
  // quarter period, so a healthy service sends about two messages in each
  // half period; a loop that takes longer than half the period to run a
  // heartbeat, or has not run it yet after that long, holds them back.
  // Start it once the engine's loops run, and after the signals the
  // service waits for are blocked, like every thread of the service.
  Watchdog(engine::Engine& engine, std::chrono::microseconds period);
  // Stops and joins the thread; a heartbeat still queued on a loop is
  // harmless.
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  // Per loop: when its latest heartbeat was posted, whether it is still
  // queued (a wedged loop holds one heartbeat, not one per tick), and how
  // long the loop took to run the last one it ran. Shared with the queued
  // handlers, which may outlive this object.
  struct Beats {
    std::mutex mu;
    std::vector<Clock::time_point> posted;  // GUARDED_BY(mu)
    std::vector<bool> pending;              // GUARDED_BY(mu)
    std::vector<Clock::duration> lag;       // GUARDED_BY(mu)
  };

  // Whether every loop answered its latest heartbeat within half the
  // period (or, while it is queued, has not yet waited longer); then posts
  // a new heartbeat to each loop that has none queued.
  bool CheckAndPost(Clock::time_point now);
  void Run();

  engine::Engine& engine_;
  const std::chrono::microseconds period_;
  const std::shared_ptr<Beats> beats_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;  // GUARDED_BY(stop_mu_)
  std::thread thread_;
};

}  // namespace platform::systemd

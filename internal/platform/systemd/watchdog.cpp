/*
 * A thread wakes about every quarter period, judges each loop by its heartbeat, posts new ones and
 * notifies systemd only if all passed. The posted handlers write their answers into the shared
 * Beats under its mutex. The stop flag has a separate mutex, which the wait releases so that the
 * destructor can set it.
 */
#include "internal/platform/systemd/watchdog.h"

#include <asio/post.hpp>

#include <algorithm>

#include "internal/platform/systemd/notify.h"

namespace platform::systemd {

Watchdog::Watchdog(engine::Engine& engine, std::chrono::microseconds period)
    : engine_(engine), period_(period), beats_(std::make_shared<Beats>()) {
  // Every loop starts as answered with no lag, so the first check passes before any heartbeat has
  // run.
  beats_->posted.assign(engine_.size(), Clock::now());
  beats_->pending.assign(engine_.size(), false);
  beats_->lag.assign(engine_.size(), Clock::duration::zero());
  thread_ = std::thread([this] { Run(); });
}

Watchdog::~Watchdog() {
  {
    std::lock_guard lock(stop_mu_);
    stop_ = true;
  }
  stop_cv_.notify_all();
  thread_.join();
}

bool Watchdog::CheckAndPost(Clock::time_point now) {
  const Clock::duration half = period_ / 2;
  std::lock_guard lock(beats_->mu);
  bool all = true;
  for (std::size_t i = 0; i < beats_->pending.size(); ++i) {
    if (beats_->pending[i]) {
      all = all && now - beats_->posted[i] <= half;
      continue;
    }
    // A late answer still counts against the loop: with a 20 s period, a heartbeat run after 11 s
    // fails the next check although it is no longer pending.
    all = all && beats_->lag[i] <= half;
    beats_->pending[i] = true;
    beats_->posted[i] = now;
    asio::post(engine_.Loop(i), [beats = beats_, i, now] {
      const Clock::duration lag = Clock::now() - now;
      std::lock_guard answered(beats->mu);
      beats->lag[i] = lag;
      beats->pending[i] = false;
    });
  }
  return all;
}

void Watchdog::Run() {
  // Four checks a period; never a busy loop, whatever the period.
  const auto tick = std::max<Clock::duration>(period_ / 4, std::chrono::milliseconds(1));
  std::unique_lock lock(stop_mu_);
  while (!stop_) {
    // A failed send is not worth a line: systemd logs it when the messages
    // stop.
    if (CheckAndPost(Clock::now())) (void)NotifyWatchdog();
    stop_cv_.wait_for(lock, tick, [this] { return stop_; });
  }
}

}  // namespace platform::systemd

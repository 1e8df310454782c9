// A scheduler, an election or whatever else takes a platform::clock::Clock
// runs on the test's time instead of the wall clock: ManualClock moves only
// when the test moves it, and a step ends exactly the waits it reaches.
// SchedulerRig puts a scheduler on a loop of its own that reads that clock. A test then says "one second passes" and waits for
// what that second brings, without sleeping through real seconds and
// without polling.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/cron/scheduler.h"
#include "internal/platform/engine/engine.h"

namespace testsupport {

// Wall and steady time that move together, by Advance only. Thread-safe.
class ManualClock final : public platform::clock::Clock {
 public:
  std::chrono::system_clock::time_point Now() const override {
    std::lock_guard lock(mu_);
    Remember();
    return kEpoch + elapsed_;
  }
  std::chrono::steady_clock::time_point Steady() const override {
    std::lock_guard lock(mu_);
    Remember();
    return std::chrono::steady_clock::time_point() + elapsed_;
  }
  std::unique_ptr<platform::clock::Timer> NewTimer(
      const asio::any_io_executor& executor) const override {
    return std::make_unique<ManualTimer>(const_cast<ManualClock&>(*this), executor);
  }

  // Moves the time on by `by` and ends every wait that comes due, each on
  // its own loop.
  void Advance(std::chrono::steady_clock::duration by = std::chrono::seconds(1)) {
    std::lock_guard lock(mu_);
    elapsed_ += by;
    std::erase_if(waits_, [&](const Wait& w) {
      if (w.until > elapsed_) return false;
      Fire(w);
      return true;
    });
    changed_.notify_all();
  }

  // Returns once at least `n` waits are under way (a planner that has
  // done all it had to and waits again), false after `patience`.
  bool WaitForWaits(std::size_t n, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, patience, [&] { return waits_.size() >= n; });
  }
  // Returns once no wait is under way (a stopped planner has left its
  // wait), false after `patience`.
  bool WaitForNoWaits(std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, patience, [&] { return waits_.empty(); });
  }
  // How many waits have begun so far, and a wait until `n` have.
  std::uint64_t WaitsBegun() const {
    std::lock_guard lock(mu_);
    return begun_;
  }
  bool WaitForWaitsBegun(std::uint64_t n,
                         std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, patience, [&] { return begun_ >= n; });
  }
  std::size_t Waits() const {
    std::lock_guard lock(mu_);
    return waits_.size();
  }

 private:
  // 2024-05-01 10:00:00 UTC: far from the turn of an hour, day or year.
  static constexpr std::chrono::system_clock::time_point kEpoch{
      std::chrono::seconds(1'714'557'600)};

  // The loop's side of one timer: touched on that loop only.
  struct TimerState {
    explicit TimerState(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;  // never expires; cancelled to end the wait
    std::uint64_t wait = 0;    // which wait is under way
    bool came = false;
  };
  struct Wait {
    std::chrono::steady_clock::duration until;
    std::weak_ptr<TimerState> state;
    std::uint64_t number;
    asio::any_io_executor executor;
  };

  class ManualTimer final : public platform::clock::Timer {
   public:
    ManualTimer(ManualClock& clock, const asio::any_io_executor& executor)
        : clock_(clock), executor_(executor), state_(std::make_shared<TimerState>(executor)) {}
    ~ManualTimer() override { clock_.Withdraw(state_.get()); }
    asio::awaitable<bool> Sleep(std::chrono::steady_clock::duration d) override {
      TimerState& s = *state_;
      s.came = false;
      s.timer.expires_at(std::chrono::steady_clock::time_point::max());
      clock_.Enroll(d, state_, ++s.wait, executor_);
      std::error_code ended;
      co_await s.timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      clock_.Withdraw(state_.get());
      co_return s.came;
    }
    void Cancel() override { state_->timer.cancel(); }

   private:
    ManualClock& clock_;
    asio::any_io_executor executor_;
    std::shared_ptr<TimerState> state_;
  };

  // The time this thread last read from this clock. A caller computes a
  // wait from a reading and then sleeps; the wait counts from that reading,
  // so a step the test takes in between ends it at once instead of moving
  // it a step later.
  struct Reading {
    const ManualClock* clock = nullptr;
    std::chrono::steady_clock::duration elapsed{0};
  };
  static Reading& LastReading() {
    static thread_local Reading reading;
    return reading;
  }
  // Under mu_.
  void Remember() const { LastReading() = Reading{this, elapsed_}; }

  // Under mu_: ends the wait on its loop, unless that wait is over already.
  static void Fire(const Wait& w) {
    asio::post(w.executor, [state = w.state, number = w.number] {
      const std::shared_ptr<TimerState> s = state.lock();
      if (!s || s->wait != number) return;
      s->came = true;
      s->timer.cancel();
    });
  }
  void Enroll(std::chrono::steady_clock::duration d, const std::shared_ptr<TimerState>& state,
              std::uint64_t number, const asio::any_io_executor& executor) {
    std::lock_guard lock(mu_);
    const Reading& read = LastReading();
    const auto from = read.clock == this ? read.elapsed : elapsed_;
    const Wait w{from + d, state, number, executor};
    ++begun_;
    if (w.until <= elapsed_) {
      Fire(w);
    } else {
      waits_.push_back(w);
    }
    changed_.notify_all();
  }
  void Withdraw(const TimerState* state) {
    std::lock_guard lock(mu_);
    std::erase_if(waits_, [&](const Wait& w) {
      const std::shared_ptr<TimerState> s = w.state.lock();
      return !s || s.get() == state;
    });
    changed_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::chrono::steady_clock::duration elapsed_{0};
  std::vector<Wait> waits_;  // under way and not yet due
  std::uint64_t begun_ = 0;
};

// A scheduler on an engine of one loop, reading `clock`. Destroyed in the
// right order: the scheduler, then its loop, then the clock.
struct SchedulerRig {
  explicit SchedulerRig(platform::cron::Admission admission = {})
      : scheduler(engine, clock, admission) {}
  ManualClock clock;
  platform::engine::Engine engine{1};
  platform::cron::Scheduler scheduler;

  // Starts the scheduler and returns once its planner has planned every
  // entry from the clock's present time and waits, so that the next
  // Advance counts. (Does nothing more when already running.)
  void Start() {
    const bool was_running = scheduler.Running();
    const std::uint64_t begun = clock.WaitsBegun();
    scheduler.Start();
    if (!was_running) clock.WaitForWaitsBegun(begun + 1);
  }
  // Returns once the loop has done what was handed to it so far (the
  // planner's start, a job added while running).
  void Settle() { platform::engine::RunOn(engine.Executor(0), [] {}); }
};

}  // namespace testsupport

// A job for scheduler tests that counts its runs, tracks how many are in
// progress, and can hold runs until the test releases them. A held run
// waits on its loop (it holds up nothing else) and ends on Release, at the
// latest after kHoldAtMost. Shared with the jobs, which may outlive a
// test's locals.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "internal/platform/cron/scheduler.h"

namespace testsupport {

class RunProbe {
 public:
  static constexpr std::chrono::seconds kHoldAtMost{10};

  // Runs that start from now on are held (true) or end at once (false).
  void Hold(bool hold) {
    std::lock_guard lock(mu_);
    hold_ = hold;
  }
  // Ends every held run and holds no more.
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    for (const auto& [executor, timer] : held_) {
      asio::post(executor, [timer] {
        if (const auto t = timer.lock()) t->cancel();
      });
    }
    held_.clear();
  }

  // One run: counted at once, then held while Hold is in force.
  asio::awaitable<platform::cron::RunResult> Run() {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::shared_ptr<asio::steady_timer> held;
    {
      std::lock_guard lock(mu_);
      ++started_;
      most_in_progress_ = std::max(most_in_progress_, ++in_progress_);
      if (hold_) {
        held = std::make_shared<asio::steady_timer>(executor, kHoldAtMost);
        held_.emplace_back(executor, held);
      }
      changed_.notify_all();
    }
    if (held) {
      std::error_code released;
      co_await held->async_wait(asio::redirect_error(asio::use_awaitable, released));
    }
    {
      std::lock_guard lock(mu_);
      --in_progress_;
      ++ended_;
      changed_.notify_all();
    }
    co_return platform::cron::RunResult::kSuccess;
  }

  struct Counts {
    int started = 0;
    int in_progress = 0;
    int most_in_progress = 0;
    int ended = 0;
  };
  Counts Now() {
    std::lock_guard lock(mu_);
    return {started_, in_progress_, most_in_progress_, ended_};
  }
  // Whether `pred(counts)` holds within `patience`, woken by each change.
  template <class Pred>
  bool WaitFor(Pred pred, std::chrono::seconds patience = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, patience, [&] {
      return pred(Counts{started_, in_progress_, most_in_progress_, ended_});
    });
  }
  bool WaitForStarted(int n) {
    return WaitFor([n](const Counts& c) { return c.started >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int started_ = 0;
  int in_progress_ = 0;
  int most_in_progress_ = 0;
  int ended_ = 0;
  bool hold_ = false;
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> held_;
};

// A job named "probe" whose runs are `probe`'s.
inline platform::cron::Job ProbeJob(const std::shared_ptr<RunProbe>& probe) {
  platform::cron::Job job;
  job.name = [] { return std::string("probe"); };
  job.run = [probe] { return probe->Run(); };
  return job;
}

}  // namespace testsupport

#include "internal/status/runs.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

namespace status {

using platform::cron::RunResult;

void RunSlot::Started(WallTime now, std::chrono::system_clock::duration lag,
                      std::optional<std::chrono::seconds> interval) {
  const WallTime::rep at = now.time_since_epoch().count();
  std::lock_guard lock(mu_);
  if (interval) {
    const WallTime due = now - std::max(lag, std::chrono::system_clock::duration::zero());
    next_due_ = std::chrono::system_clock::to_time_t(
                    std::chrono::time_point_cast<std::chrono::seconds>(due)) +
                interval->count();
  } else {
    next_due_.reset();
  }
  if (in_flight_.load(std::memory_order_relaxed) == 0) {
    oldest_.store(at, std::memory_order_relaxed);
  } else {
    others_.push_back(at);
  }
  in_flight_.fetch_add(1, std::memory_order_relaxed);
}

void RunSlot::Failed(std::string error) {
  auto text = std::make_shared<const std::string>(std::move(error));
  std::lock_guard lock(mu_);
  pending_error_ = std::move(text);
}

void RunSlot::Ended(WallTime now, RunResult result, std::chrono::steady_clock::duration took) {
  const auto length = std::chrono::duration_cast<std::chrono::system_clock::duration>(took);
  const WallTime start = now - length;
  LastRun run{start, std::chrono::duration<double>(took).count(), result, nullptr};
  std::lock_guard lock(mu_);
  if (result != RunResult::kSuccess) {
    run.error = std::move(pending_error_);
    if (!run.error) run.error = std::make_shared<const std::string>();
  }
  pending_error_.reset();
  // The run that ends is the one whose start is nearest to now - took: the
  // hooks' clock and the scheduler's differ by the moments between calls.
  const WallTime::rep at = start.time_since_epoch().count();
  const std::size_t n = in_flight_.load(std::memory_order_relaxed);
  if (n <= 1 || others_.empty()) {
    others_.clear();
    oldest_.store(0, std::memory_order_relaxed);
  } else {
    const auto nearest = std::min_element(others_.begin(), others_.end(), [at](auto a, auto b) {
      return std::llabs(a - at) < std::llabs(b - at);
    });
    const WallTime::rep oldest = oldest_.load(std::memory_order_relaxed);
    if (std::llabs(oldest - at) <= std::llabs(*nearest - at)) {
      // The oldest ends: the next oldest takes its place.
      const auto next = std::min_element(others_.begin(), others_.end());
      oldest_.store(*next, std::memory_order_relaxed);
      others_.erase(next);
    } else {
      others_.erase(nearest);
    }
  }
  if (n > 0) in_flight_.fetch_sub(1, std::memory_order_relaxed);
  Finish(std::move(run), now);
}

void RunSlot::Skipped(WallTime now) {
  std::lock_guard lock(mu_);
  Finish(LastRun{now, 0, RunResult::kSkipped, std::make_shared<const std::string>(kSkippedText)},
         now);
}

void RunSlot::Finish(LastRun run, WallTime ended) {
  if (run.result == RunResult::kSuccess) {
    last_success_ = ended;
    consecutive_failures_ = 0;
  } else {
    ++consecutive_failures_;
  }
  last_run_ = std::move(run);
}

RunSnapshot RunSlot::Read() const {
  RunSnapshot out;
  {
    std::lock_guard lock(mu_);
    out.last_run = last_run_;
    out.last_success = last_success_;
    out.consecutive_failures = consecutive_failures_;
    out.next_due = next_due_;
  }
  out.in_flight = InFlight();
  out.oldest_in_flight = OldestInFlight();
  return out;
}

std::optional<WallTime> RunSlot::OldestInFlight() const {
  const WallTime::rep at = oldest_.load(std::memory_order_relaxed);
  if (at == 0 || InFlight() == 0) return std::nullopt;
  return WallTime(WallTime::duration(at));
}

}  // namespace status

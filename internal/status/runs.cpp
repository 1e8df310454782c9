#include "internal/status/runs.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace status {

using platform::cron::RunResult;

void RunSlot::Started(WallTime now, std::chrono::system_clock::duration lag,
                      std::optional<std::chrono::seconds> interval) {
  const WallTime::rep at = now.time_since_epoch().count();
  std::lock_guard lock(lock_);
  if (interval) {
    const WallTime due = now - std::max(lag, std::chrono::system_clock::duration::zero());
    next_due_ = std::chrono::system_clock::to_time_t(
                    std::chrono::time_point_cast<std::chrono::seconds>(due)) +
                interval->count();
  } else {
    next_due_ = kNoDue;
  }
  if (in_flight_.load(std::memory_order_relaxed) == 0) {
    oldest_.store(at, std::memory_order_relaxed);
  } else {
    if (!others_) others_ = std::make_unique<std::vector<WallTime::rep>>();
    others_->push_back(at);
  }
  in_flight_.fetch_add(1, std::memory_order_relaxed);
}

void RunSlot::Failed(std::string error) {
  auto text = std::make_shared<const std::string>(std::move(error));
  std::lock_guard lock(lock_);
  pending_error_ = std::move(text);
}

void RunSlot::Ended(WallTime now, RunResult result, std::chrono::steady_clock::duration took) {
  const WallTime start = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(took);
  std::lock_guard lock(lock_);
  std::shared_ptr<const std::string> error;
  if (result != RunResult::kSuccess) {
    error = std::move(pending_error_);
    if (!error) error = std::make_shared<const std::string>();
  }
  pending_error_.reset();
  // The run that ends is the one whose start is nearest to now - took: the
  // hooks' clock and the scheduler's differ by the moments between calls.
  const WallTime::rep at = start.time_since_epoch().count();
  const std::uint32_t n = in_flight_.load(std::memory_order_relaxed);
  if (n <= 1 || !others_ || others_->empty()) {
    others_.reset();
    oldest_.store(0, std::memory_order_relaxed);
  } else {
    std::vector<WallTime::rep>& others = *others_;
    const auto nearest = std::min_element(others.begin(), others.end(), [at](auto a, auto b) {
      return std::llabs(a - at) < std::llabs(b - at);
    });
    const WallTime::rep oldest = oldest_.load(std::memory_order_relaxed);
    if (std::llabs(oldest - at) <= std::llabs(*nearest - at)) {
      // The oldest ends: the next oldest takes its place.
      const auto next = std::min_element(others.begin(), others.end());
      oldest_.store(*next, std::memory_order_relaxed);
      others.erase(next);
    } else {
      others.erase(nearest);
    }
  }
  if (n > 0) in_flight_.fetch_sub(1, std::memory_order_relaxed);
  Finish(start, std::chrono::duration<double>(took).count(), result, std::move(error), now);
}

void RunSlot::Skipped(WallTime now) {
  auto text = std::make_shared<const std::string>(kSkippedText);
  std::lock_guard lock(lock_);
  Finish(now, 0, RunResult::kSkipped, std::move(text), now);
}

void RunSlot::Finish(WallTime start, double seconds, RunResult result,
                     std::shared_ptr<const std::string> error, WallTime ended) {
  if (result == RunResult::kSuccess) {
    last_success_ = ended.time_since_epoch().count();
    consecutive_failures_ = 0;
  } else if (consecutive_failures_ < UINT32_MAX) {
    ++consecutive_failures_;
  }
  has_last_ = true;
  last_result_ = result;
  last_seconds_ = seconds;
  last_start_ = start.time_since_epoch().count();
  last_error_ = std::move(error);
}

RunSnapshot RunSlot::Read() const {
  RunSnapshot out;
  {
    std::lock_guard lock(lock_);
    if (has_last_) {
      out.last_run = LastRun{WallTime(WallTime::duration(last_start_)), last_seconds_, last_result_,
                             last_error_};
    }
    if (last_success_ != 0) out.last_success = WallTime(WallTime::duration(last_success_));
    out.consecutive_failures = consecutive_failures_;
    if (next_due_ != kNoDue) out.next_due = next_due_;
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

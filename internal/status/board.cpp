/*
 * Holds the service's entries and configuration state under one lock, and works out an entry's
 * state and next run. Publish swaps in a whole new const list, so a View taken earlier by Look
 * keeps the list it was given. StateOf and NextRun use no Board: they take one Descriptor, a
 * snapshot of its runs and the time.
 */
#include "internal/status/board.h"

#include <array>
#include <utility>

#include "internal/platform/cron/next.h"

namespace status {
namespace {

// Indexed by the value of State, so the order must follow the enum: kStalled is 2 and stands
// third.
constexpr std::array<std::string_view, kStates> kStateNames = {"ok",      "failing", "stalled",
                                                                "waiting", "never",   "standby"};

}  // namespace

std::string_view StateName(State state) { return kStateNames[static_cast<std::size_t>(state)]; }

std::optional<State> StateNamed(std::string_view name) {
  for (std::size_t i = 0; i < kStates; ++i) {
    if (kStateNames[i] == name) return static_cast<State>(i);
  }
  return std::nullopt;
}

State StateOf(const Descriptor& entry, const RunSnapshot* runs, bool standby, WallTime now) {
  if (standby) return State::kStandby;
  if (!entry.schedule || entry.never) return State::kNever;
  if (runs == nullptr) return State::kWaiting;
  // Tested before the last result: a run in flight for 60 s shows stalled even if the last one
  // succeeded.
  if (runs->oldest_in_flight && now - *runs->oldest_in_flight >= kStalledAfter) {
    return State::kStalled;
  }
  if (!runs->last_run) return State::kWaiting;
  return runs->last_run->result == platform::cron::RunResult::kSuccess ? State::kOk
                                                                       : State::kFailing;
}

std::optional<std::time_t> NextRun(const Descriptor& entry, const RunSnapshot* runs,
                                   WallTime now) {
  if (!entry.schedule || entry.never) return std::nullopt;
  const std::time_t at = std::chrono::system_clock::to_time_t(now);
  // A due time that is not later than now is passed over and the schedule asked instead.
  if (runs != nullptr && runs->next_due && *runs->next_due > at) return runs->next_due;
  return platform::cron::Next(*entry.schedule, now);
}

Board::Board(std::string version, WallTime started, std::string file)
    : version_(std::move(version)),
      started_(started),
      entries_(std::make_shared<const std::vector<Listed>>()) {
  config_.file = std::move(file);
  config_.loaded = started;
}

void Board::SetLeader(std::function<bool()> leading) { leading_ = std::move(leading); }

void Board::Publish(std::vector<Listed> entries, WallTime loaded) {
  auto published = std::make_shared<const std::vector<Listed>>(std::move(entries));
  // Declared before the lock, hence destroyed after it is released.
  std::shared_ptr<const std::vector<Listed>> old;
  std::lock_guard lock(mu_);
  old = std::move(entries_);  // freed after the lock, should it be the last holder
  entries_ = std::move(published);
  config_.loaded = loaded;
}

void Board::Reloaded(bool success, WallTime at, std::string error) {
  std::lock_guard lock(mu_);
  config_.reload = success ? ReloadResult::kSuccess : ReloadResult::kFailure;
  config_.reload_at = at;
  config_.reload_error = success ? std::string() : std::move(error);
}

Board::View Board::Look() const {
  View view;
  view.version = version_;
  view.started = started_;
  // Called before mu_ is taken, so a slow callback holds up no Publish or Reloaded.
  if (leading_) view.leader = leading_();
  std::lock_guard lock(mu_);
  view.config = config_;
  view.entries = entries_;
  return view;
}

}  // namespace status

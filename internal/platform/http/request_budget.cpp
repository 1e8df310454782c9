#include "internal/platform/http/request_budget.h"

#include <algorithm>

namespace platform::http {

const RequestBudget::Generation& RequestBudget::Of(int generation) const {
  return generations_[static_cast<std::size_t>(generation) % generations_.size()];
}

RequestBudget::Generation& RequestBudget::Of(int generation) {
  return generations_[static_cast<std::size_t>(generation) % generations_.size()];
}

void RequestBudget::Begin(Start& start, int generation) {
  Generation& g = Of(generation);
  ++g.started;
  ++g.in_flight;
  start.generation = generation;
}

bool RequestBudget::HasRoom(int generation) const {
  const Generation& g = Of(generation);
  return g.opened && !g.spent && (limit_ == 0 || g.started < budget());
}

void RequestBudget::Retiring(int generation) {
  Generation& g = Of(generation);
  g.retiring = true;
  if (g.in_flight != 0) return;
  g.retiring = false;
  retire_ |= 1u << generation;
}

RequestBudget::Start RequestBudget::Started() {
  Start start;
  Generation& current = Of(current_);
  if (!current.opened && !current.opening && !current.spent) {
    // A generation opened in its turn: another of the origin may be in
    // libcurl's cache.
    current.opening = true;
    start.probe = true;
    Begin(start, current_);
    return start;
  }
  const bool full = current.spent || (limit_ != 0 && current.started >= budget());
  if (!full) {
    if (previous_ >= 0) {
      // The one the current generation takes over from carries the rest
      // of its share first: the current one opened ahead of time.
      if (HasRoom(previous_)) {
        Begin(start, previous_);
        return start;
      }
      Retiring(previous_);
      previous_ = -1;
    }
    const bool early = limit_ != 0 && current.opened && previous_ < 0 &&
                       current.started + budget() / 4 >= budget();
    if (!early) {
      start.held = current.opening;
      Begin(start, current_);
      return start;
    }
  }
  // The first generation whose transfers are all over opens (so that the
  // same few take turns, and libcurl keeps their TLS sessions to resume);
  // with none, the current one goes on past its share until one is.
  for (int next = 0; next < kGenerations; ++next) {
    if (next == current_ || next == previous_ || Of(next).in_flight != 0) continue;
    if (previous_ >= 0) Retiring(previous_);
    previous_ = -1;
    if (full) {
      Retiring(current_);
    } else {
      previous_ = current_;
    }
    Of(next) = Generation{};
    Of(next).opening = true;
    current_ = next;
    start.probe = true;
    Begin(start, next);
    return start;
  }
  start.held = current.opening;
  Begin(start, current_);
  return start;
}

void RequestBudget::Opened(int generation) {
  Generation& g = Of(generation);
  if (!g.opening) return;
  g.opening = false;
  g.opened = true;
}

void RequestBudget::Done(int generation, bool answered) {
  Generation& g = Of(generation);
  if (g.in_flight > 0) --g.in_flight;
  if (answered && g.fresh) ++g.answered;
  if (g.retiring && g.in_flight == 0) {
    g.retiring = false;
    retire_ |= 1u << generation;
  }
}

unsigned RequestBudget::TakeRetirements() {
  const unsigned r = retire_;
  retire_ = 0;
  return r;
}

void RequestBudget::ConnectionEnded(int generation, bool busy) {
  Generation& g = Of(generation);
  if (busy && g.fresh) Learn(g.answered);
  g.fresh = false;
  // Only where a limit is known does the next transfer open a fresh
  // generation; elsewhere libcurl goes on as it would.
  if (limit_ != 0) g.spent = true;
}

void RequestBudget::ConnectionsClosed() {
  for (Generation& g : generations_) g = Generation{};
  // The cache holds no connection of the origin: libcurl's own wait
  // (CURLOPT_PIPEWAIT) makes the first transfer open one for all.
  Of(current_).opened = true;
  previous_ = -1;
  retire_ = 0;
}

void RequestBudget::Learn(std::size_t answered) {
  // The server processed at least `answered` transfers of the connection,
  // and libcurl may have lost the answers of a few more: a count never
  // exceeds the limit, so the largest seen is the best guess. A limit
  // known is lowered only by two ends in a row that agree within a
  // quarter (a server whose limit went down), not by one of another cause
  // (a server restarting).
  if (answered < kLeastLimit) {
    candidate_ = 0;
    return;
  }
  if (answered > limit_) {
    limit_ = answered;
    candidate_ = 0;
    return;
  }
  const std::size_t low = std::min(answered, candidate_), high = std::max(answered, candidate_);
  if (candidate_ != 0 && low * 4 >= high * 3) {
    limit_ = high;
    candidate_ = 0;
    return;
  }
  candidate_ = answered;
}

}  // namespace platform::http

// The one exception type of the system: a run that cannot go on and must not
// report an ordinary error (a Prometheus result that is not a vector). It is
// thrown by the query step and caught only by the scheduler's run guard,
// which writes the scheduler fault line and keeps the job scheduled.
//
// The call stack is recorded where the fault is raised: by the time the
// guard's handler runs, the frames that led to it have been unwound.
#pragma once

#include <execinfo.h>

#include <array>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class AbnormalEnd : public std::exception {
 public:
  explicit AbnormalEnd(std::string description)
      : description_(std::move(description)) {
    depth_ = ::backtrace(frames_.data(), static_cast<int>(frames_.size()));
  }
  const char* what() const noexcept override { return description_.c_str(); }
  // Puts `context` (what was running: "<job>: ") in front of the
  // description, on the way up; the frames stay those of the raise.
  void Prefix(std::string_view context) { description_.insert(0, context); }
  // Return addresses of the raising thread's stack, innermost first.
  std::span<void* const> frames() const noexcept {
    return {frames_.data(), static_cast<size_t>(depth_ > 0 ? depth_ : 0)};
  }

 private:
  std::string description_;
  std::array<void*, 64> frames_{};
  int depth_ = 0;
};

}  // namespace platform

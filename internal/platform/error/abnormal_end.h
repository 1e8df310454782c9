// The one exception type of the system: a run that cannot go on and must not
// report an ordinary error (a Prometheus result that is not a vector). It is
// thrown by the query step and caught only by the scheduler's run guard,
// which writes the scheduler fault line and keeps the job scheduled.
#pragma once

#include <exception>
#include <string>
#include <utility>

namespace platform {

class AbnormalEnd : public std::exception {
 public:
  explicit AbnormalEnd(std::string description)
      : description_(std::move(description)) {}
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

}  // namespace platform

// A bound in time for a test whose failure would be a wait without end (a
// read that blocks on a FIFO): past it, SIGALRM ends the test program, which
// ctest reports as a failure at once instead of at its own limit. Only one
// bound is armed in a process at a time.
#pragma once

#include <unistd.h>

namespace testsupport {

class TimeBound {
 public:
  explicit TimeBound(unsigned seconds) { ::alarm(seconds); }
  ~TimeBound() { ::alarm(0); }
  TimeBound(const TimeBound&) = delete;
  TimeBound& operator=(const TimeBound&) = delete;
};

}  // namespace testsupport

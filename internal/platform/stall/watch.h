// The stall watch: the steps of runs that are outstanding (a request, or
// anything else a caller names), kept per event loop, and one warning for
// each step outstanding for too long, then one more when it ends. A hung
// peer holds a run without failing it, for hours where only a long time
// limit bounds the step; these lines say which one, within a minute.
//
// Each loop keeps its steps in start order in an intrusive list: a step
// costs an insert when it begins and an erase when it ends, with no
// allocation. One timer per loop sleeps until the oldest step comes due,
// and only while the loop has steps outstanding; an idle loop has none.
// The watch names nothing of its callers: each step carries an Owner that
// the caller implements, and a few texts of its own.
#pragma once

#include <asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/platform/clock/clock.h"

namespace platform::engine {
class Engine;
}

namespace platform::stall {

// A step outstanding this long is stalled: far beyond any healthy
// exchange (a query has 10 seconds in all), and soon enough that an
// operator hears of a hung peer within the minute.
inline constexpr std::chrono::seconds kStallAfter{60};

// Who a step belongs to, as the watch's lines name it. Asked only when a
// line is written, on the step's loop; must outlive the step.
class Owner {
 public:
  virtual ~Owner() = default;
  // The start of a line about a step with the caller's `detail`.
  virtual std::string Name(std::string_view detail) const = 0;
  // Every line passes through this last: a guard for secrets that the
  // URL's mask does not know of.
  virtual std::string Scrub(std::string line) const = 0;
};

struct Settings {
  std::chrono::steady_clock::duration stall_after = kStallAfter;
  // How a line shows a step's URL (with its password masked, say); as
  // given when null.
  std::string (*show_url)(std::string_view url) = nullptr;
};

// The steps of one loop. Opaque; touched on its loop only.
class Loop;

// Where the steps of one run are watched: its loop's list and its owner.
// Empty (the default): the run's steps are not watched.
struct Watched {
  Loop* loop = nullptr;
  const Owner* owner = nullptr;
};

// One list of steps per loop of `engine`, each waiting on `clock`. The
// lines it writes, at level warning, are
//   "<owner's name>: <what> to "<shown URL>" outstanding for <n>s"
// once a step has been outstanding for settings.stall_after, and when
// that step ends
//   "<owner's name>: <what> to "<shown URL>" ended after <n>s"
// (whole seconds, rounded down; the URL quoted as text::Quote does, after
// the owner's Scrub). `engine` and `clock` must outlive the watch, and the
// watch every step on it. Thread-safe.
class Watch {
 public:
  Watch(engine::Engine& engine, const clock::Clock& clock, Settings settings = {});
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // The list of the loop that runs `executor`; nullptr for an executor of
  // none of the engine's loops (its steps then go unwatched).
  Loop* For(const asio::any_io_executor& executor) const;
  // The Watched of a run of `owner` on `executor`'s loop.
  Watched Of(const asio::any_io_executor& executor, const Owner* owner) const {
    return {For(executor), owner};
  }

 private:
  std::vector<std::pair<const void*, std::shared_ptr<Loop>>> loops_;  // by io_context
};

// One step, outstanding from construction to destruction: a scope in a
// coroutine around the exchange it watches (the wait for a connection
// slot included). Made and destroyed on `watched.loop`'s loop; a step of
// an empty Watched does nothing. `what`, `detail` and `url` are kept as
// views and must outlive the step, as must the owner. The coroutine's
// frame holds it, so it never moves.
class Step {
 public:
  Step(const Watched& watched, std::string_view what, std::string_view detail,
       std::string_view url);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

 private:
  friend class Loop;
  Step() = default;  // a list's head

  Step* prev_ = this;
  Step* next_ = this;
  Loop* loop_ = nullptr;
  const Owner* owner_ = nullptr;
  std::string_view what_;
  std::string_view detail_;
  std::string_view url_;
  std::chrono::steady_clock::time_point since_{};
  bool stalled_ = false;
};

}  // namespace platform::stall

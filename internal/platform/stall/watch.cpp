#include "internal/platform/stall/watch.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/context.hpp>
#include <asio/io_context.hpp>
#include <asio/query.hpp>

#include "internal/platform/engine/engine.h"
#include "internal/platform/log/log.h"
#include "internal/platform/text/quote.h"

namespace platform::stall {

class Loop : public std::enable_shared_from_this<Loop> {
 public:
  Loop(asio::any_io_executor executor, const clock::Clock& clock, Settings settings)
      : executor_(std::move(executor)), clock_(clock), settings_(settings) {}

  void Begin(Step& step) {
    step.since_ = clock_.Steady();
    Append(outstanding_, step);
    if (looking_) return;
    looking_ = true;
    asio::co_spawn(executor_, Look(shared_from_this()), asio::detached);
  }

  void End(Step& step) {
    Unlink(step);
    if (step.stalled_) Write(step, " ended after ");
  }

 private:
  static void Append(Step& head, Step& step) {
    step.prev_ = head.prev_;
    step.next_ = &head;
    head.prev_->next_ = &step;
    head.prev_ = &step;
  }
  static void Unlink(Step& step) {
    step.prev_->next_ = step.next_;
    step.next_->prev_ = step.prev_;
    step.prev_ = step.next_ = &step;
  }

  void Write(const Step& step, std::string_view event) const {
    const auto waited =
        std::chrono::floor<std::chrono::seconds>(clock_.Steady() - step.since_).count();
    std::string line = step.owner_->Name(step.detail_);
    line += ": ";
    line += step.what_;
    line += " to ";
    line += text::Quote(settings_.show_url != nullptr ? settings_.show_url(step.url_)
                                                      : std::string(step.url_));
    line += event;
    line += std::to_string(waited);
    line += 's';
    log::Warning(step.owner_->Scrub(std::move(line)));
  }

  // Steps begin in time order, so the oldest outstanding one is the first:
  // sleep until it comes due, name it and every other one due by then,
  // and go on while any is outstanding. A step that ends meanwhile only
  // makes the next wake-up find a younger first one.
  static asio::awaitable<void> Look(std::shared_ptr<Loop> self) {
    const std::unique_ptr<clock::Timer> timer = self->clock_.NewTimer(self->executor_);
    Step& head = self->outstanding_;
    while (head.next_ != &head) {
      Step& oldest = *head.next_;
      const auto left = oldest.since_ + self->settings_.stall_after - self->clock_.Steady();
      if (left > std::chrono::steady_clock::duration::zero()) {
        if (!co_await timer->Sleep(left)) break;
        continue;
      }
      Unlink(oldest);
      Append(self->stalled_list_, oldest);
      oldest.stalled_ = true;
      self->Write(oldest, " outstanding for ");
    }
    self->looking_ = false;
  }

  friend class Watch;
  const asio::any_io_executor executor_;
  const clock::Clock& clock_;
  const Settings settings_;
  Step outstanding_;   // not yet stalled, oldest first
  Step stalled_list_;  // named as stalled, not yet ended
  bool looking_ = false;
};

Watch::Watch(engine::Engine& engine, const clock::Clock& clock, Settings settings) {
  for (std::size_t i = 0; i < engine.size(); ++i) {
    asio::io_context& context = engine.Loop(i);
    loops_.emplace_back(&context, std::make_shared<Loop>(context.get_executor(), clock, settings));
  }
}

// The loops' timers, if any are waiting, hold their lists until they
// wake; steps must all have ended by now.
Watch::~Watch() = default;

Loop* Watch::For(const asio::any_io_executor& executor) const {
  const void* context = &asio::query(executor, asio::execution::context);
  for (const auto& [of, loop] : loops_) {
    if (of == context) return loop.get();
  }
  return nullptr;
}

Step::Step(const Watched& watched, std::string_view what, std::string_view detail,
           std::string_view url)
    : loop_(watched.loop), owner_(watched.owner), what_(what), detail_(detail), url_(url) {
  if (loop_ != nullptr && owner_ != nullptr) loop_->Begin(*this);
}

Step::~Step() {
  if (loop_ != nullptr && owner_ != nullptr) loop_->End(*this);
}

}  // namespace platform::stall

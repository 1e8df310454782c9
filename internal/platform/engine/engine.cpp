#include "internal/platform/engine/engine.h"

#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <sched.h>

#include <algorithm>
#include <thread>

namespace platform::engine {
namespace {

thread_local bool on_loop_thread = false;

// Ties each loop of an engine to it, for EngineOf. A loop of no engine gets
// one without an engine when asked.
class Owner final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit Owner(asio::execution_context& context, Engine* engine = nullptr)
      : service(context), engine_(engine) {}
  Engine* engine() const { return engine_; }

 private:
  void shutdown() override {}
  Engine* const engine_;
};

asio::execution_context::id Owner::id;

asio::awaitable<void> Repeat(std::chrono::steady_clock::duration period, std::function<void()> fn) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    fn();
  }
}

}  // namespace

Engine::Engine(std::size_t loops) {
  if (loops == 0) loops = UsableCores();
  for (std::size_t i = 0; i < loops; ++i) {
    // Each context is run by exactly one thread.
    loops_.push_back(std::make_unique<asio::io_context>(1));
    asio::make_service<Owner>(*loops_.back(), this);
  }
}

Engine::~Engine() {
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  // Work on the pool hands its result back to a loop, which must still be
  // there when it does.
  if (cpu_) {
    cpu_->stop();
    cpu_->join();
  }
}

asio::thread_pool& Engine::Cpu() {
  std::call_once(cpu_once_, [this] { cpu_ = std::make_unique<asio::thread_pool>(1); });
  return *cpu_;
}

Engine* EngineOf(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  return asio::use_service<Owner>(context).engine();
}

void Engine::Start() {
  std::call_once(started_, [this] {
    for (auto& loop : loops_) {
      threads_.emplace_back([ctx = loop.get()] {
        on_loop_thread = true;
        // The loop runs until the engine stops it, whether or not any work
        // is queued.
        auto guard = asio::make_work_guard(*ctx);
        ctx->run();
      });
    }
  });
}

std::size_t UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Engine& Default() {
  // Never destroyed: runs may still be under way while the process exits.
  static Engine* engine = new Engine();
  return *engine;
}

bool OnLoopThread() { return on_loop_thread; }

void Every(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period,
           std::function<void()> fn) {
  asio::co_spawn(executor, Repeat(period, std::move(fn)), asio::detached);
}

}  // namespace platform::engine

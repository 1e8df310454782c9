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
  }
}

Engine::~Engine() {
  for (auto& loop : loops_) loop->stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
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

asio::thread_pool& CpuPool() {
  static asio::thread_pool* pool = new asio::thread_pool(1);
  return *pool;
}

void Every(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period,
           std::function<void()> fn) {
  asio::co_spawn(executor, Repeat(period, std::move(fn)), asio::detached);
}

}  // namespace platform::engine

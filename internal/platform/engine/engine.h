// The run engine's event loops: one Asio io_context per loop, each run by
// one thread of its own, so that everything a loop owns (its timers, its
// libcurl multi handles, the runs spawned on it) is touched by that thread
// alone and needs no lock. Work is spread across loops by the caller
// (the scheduler gives each entry a loop).
//
// The loops' threads start on the first Start(), never in the constructor:
// the service blocks its shutdown signals before any thread exists, and
// every thread started later inherits that mask.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace platform::engine {

class Engine {
 public:
  // `loops` event loops; zero means UsableCores().
  explicit Engine(std::size_t loops = 0);
  // Stops the loops and joins their threads. The process-wide engine is
  // never destroyed; this is for engines a test or benchmark makes.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  std::size_t size() const { return loops_.size(); }
  asio::io_context& Loop(std::size_t i) { return *loops_[i % loops_.size()]; }
  asio::any_io_executor Executor(std::size_t i) { return Loop(i).get_executor(); }

  // Starts one thread per loop; does nothing once started. Thread-safe.
  void Start();

  // The pool for CPU-heavy steps of the runs on these loops that must not
  // hold them up (decoding a large reply): one thread, started on first
  // use. A coroutine hops onto it and back with OffLoop below. Thread-safe.
  asio::thread_pool& Cpu();

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<std::thread> threads_;
  std::once_flag started_;
  std::once_flag cpu_once_;
  std::unique_ptr<asio::thread_pool> cpu_;
};

// The engine that runs the loop of `executor`; null for a loop of no
// engine. Thread-safe.
Engine* EngineOf(const asio::any_io_executor& executor);

// The cores this process may run on (its CPU affinity, as taskset or
// systemd's CPUAffinity= set it), at least 1. More loops than that only
// split the same cores into more connections and more wake-ups.
std::size_t UsableCores();

// A process-wide engine for tests, benchmarks and tools (BlockOn): one loop
// per usable core, threads started by whichever caller first needs them.
// The service makes its own, in main.
Engine& Default();

// True on a thread that runs one of the loops of any engine.
bool OnLoopThread();

// Runs `work` on the CPU pool of the engine whose loop runs the calling
// coroutine (Engine::Cpu) and resumes the coroutine on its own executor
// with the result; on a loop of no engine, runs `work` in place. An
// exception `work` throws comes back to the caller.
template <class F>
auto OffLoop(F work) -> asio::awaitable<decltype(work())> {
  Engine* const engine = EngineOf(co_await asio::this_coro::executor);
  if (engine == nullptr) co_return work();
  co_return co_await asio::co_spawn(
      engine->Cpu(), [work = std::move(work)]() mutable -> asio::awaitable<decltype(work())> {
        co_return work();
      },
      asio::use_awaitable);
}

// Calls `fn` on `executor`'s loop every `period`, the first time one period
// from now, for as long as the loop runs: one timer, one call at a time.
// `fn` must not block. Thread-safe.
void Every(const asio::any_io_executor& executor, std::chrono::steady_clock::duration period,
           std::function<void()> fn);

// Starts `aw` on `executor` and gives a future of its value or exception.
// The promise is kept on the loop itself: Asio's use_future would hand the
// result over through a thread pool of its own.
template <class T>
std::future<T> Spawn(const asio::any_io_executor& executor, asio::awaitable<T> aw) {
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(executor, std::move(aw), [promise](std::exception_ptr e) {
      if (e) promise->set_exception(e);
      else promise->set_value();
    });
  } else {
    asio::co_spawn(executor, std::move(aw), [promise](std::exception_ptr e, T value) {
      if (e) promise->set_exception(e);
      else promise->set_value(std::move(value));
    });
  }
  return future;
}

// Runs `fn` on `executor`'s loop and waits until it has run. Never from a
// loop thread.
template <class F>
void RunOn(const asio::any_io_executor& executor, F fn) {
  std::promise<void> done;
  asio::post(executor, [&] {
    fn();
    done.set_value();
  });
  done.get_future().get();
}

// Runs `aw` on the first loop of Default() and blocks the calling thread
// until it has ended; returns its value or rethrows its exception. For
// tests, benchmarks and tools; never from a loop thread.
template <class T>
T BlockOn(asio::awaitable<T> aw) {
  Engine& engine = Default();
  engine.Start();
  return Spawn(engine.Executor(0), std::move(aw)).get();
}

}  // namespace platform::engine

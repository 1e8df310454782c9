// Scheduling lag: how long after its due second a run actually starts.
// Schedules one job every second and measures --runs=N runs (default 100),
// then prints p50, p99 and the maximum in microseconds.
//
//   cron_lag_bench [--runs=N]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/platform/cron/scheduler.h"
#include "internal/platform/engine/engine.h"

namespace {

using Clock = std::chrono::system_clock;

struct Samples {
  std::mutex mu;
  std::condition_variable full;
  std::vector<long long> lag_us;
  size_t wanted = 0;
};

}  // namespace

int main(int argc, char** argv) {
  size_t runs = 100;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--runs=", 7) == 0) {
      runs = static_cast<size_t>(std::strtoul(argv[i] + 7, nullptr, 10));
    } else {
      std::fprintf(stderr, "usage: %s [--runs=N]\n", argv[0]);
      return 2;
    }
  }
  if (runs == 0) runs = 1;

  auto samples = std::make_shared<Samples>();
  samples->wanted = runs;
  const platform::clock::HostClock clock;
  platform::cron::Scheduler scheduler(platform::engine::Default(), clock);
  platform::cron::Job job;
  job.name = [] { return std::string("lag probe"); };
  job.run = [samples]() -> asio::awaitable<platform::cron::RunResult> {
    const Clock::time_point now = Clock::now();
    // Runs start well within their second, so the due second is the one
    // the run starts in.
    const auto due = std::chrono::floor<std::chrono::seconds>(now);
    const long long lag =
        std::chrono::duration_cast<std::chrono::microseconds>(now - due).count();
    std::lock_guard lock(samples->mu);
    if (samples->lag_us.size() < samples->wanted) samples->lag_us.push_back(lag);
    if (samples->lag_us.size() == samples->wanted) samples->full.notify_all();
    co_return platform::cron::RunResult::kSuccess;
  };
  const auto added = scheduler.AddJob("* * * * * *", std::move(job));
  if (!added) return 1;

  scheduler.Start();
  std::vector<long long> lag;
  {
    std::unique_lock lock(samples->mu);
    samples->full.wait(lock, [&] { return samples->lag_us.size() >= samples->wanted; });
    lag = samples->lag_us;
  }
  scheduler.Stop();

  std::sort(lag.begin(), lag.end());
  auto pct = [&](double p) {
    const size_t i = std::min(lag.size() - 1, static_cast<size_t>(p * static_cast<double>(lag.size() - 1) + 0.5));
    return lag[i];
  };
  std::printf("runs=%zu p50=%lldus p99=%lldus max=%lldus\n", lag.size(), pct(0.50),
              pct(0.99), lag.back());
  return 0;
}

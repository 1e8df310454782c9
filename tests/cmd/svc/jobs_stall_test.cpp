// The jobs as owners of their runs' steps: how a stall line names the
// entry (kind, place in its list, linkid or source, the step's site), and
// that the job's scrubber has the last word, on the test's clock.

#include <gtest/gtest.h>

#include <asio/this_coro.hpp>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cmd/svc/jobs.h"
#include "internal/plan/plan.h"
#include "internal/platform/stall/watch.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace svc {
namespace {

using namespace std::chrono_literals;

class JobsStall : public ::testing::Test {
 protected:
  // The messages of the warning lines, once there are `n` of them (at
  // most 5 s of waiting).
  std::vector<std::string> Warnings(std::size_t n) const {
    std::vector<std::string> out;
    for (int tries = 0; tries < 5000; ++tries) {
      out.clear();
      for (const std::string& line : log_.Lines()) {
        const std::string head = R"({"level":"warning","msg":")";
        if (line.rfind(head, 0) != 0) continue;
        out.push_back(line.substr(head.size(), line.find(R"(","time":")") - head.size()));
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(1ms);
    }
    return out;
  }
  // Moves the clock on and lets the loop do what that brings (the runs it
  // starts, the timers they set).
  void Pass(std::chrono::seconds d) {
    rig_.clock.Advance(d);
    for (int i = 0; i < 8; ++i) rig_.Settle();
  }

  testsupport::LogCapture log_{platform::log::Level::kInfo};
  testsupport::SchedulerRig rig_;
  const platform::stall::Watch watch_{rig_.engine, rig_.clock};
  // Each run holds one step for 90 s of the test's clock, its URL carrying
  // the target's password.
  Jobs jobs_{rig_.scheduler,
             false,
             [this](const plan::Link& compiled, bool,
                    const platform::stall::Watched& watched) -> asio::awaitable<platform::Status> {
               const appconfig::Link& link = compiled.record;
               const std::string url = "http://noc:" + link.ExportTargets[0].Auth.Password + "@h/x";
               const platform::stall::Step step(watched, "delivery", link.Siteuuid, url);
               const auto timer = rig_.clock.NewTimer(co_await asio::this_coro::executor);
               co_await timer->Sleep(90s);
               co_return platform::Status{};
             },
             [this](const plan::CallStat& compiled, bool,
                    const platform::stall::Watched& watched) -> asio::awaitable<platform::Status> {
               const platform::stall::Step step(watched, "query", compiled.record.Nodes[0].Siteuuid,
                                                "http://prom/api/v1/query");
               const auto timer = rig_.clock.NewTimer(co_await asio::this_coro::executor);
               co_await timer->Sleep(90s);
               co_return platform::Status{};
             },
             nullptr,
             &watch_};
};

TEST_F(JobsStall, TheLinesNameTheEntryAndTheJobScrubsThem) {
  appconfig::AppConfig config;
  config.Links.resize(2);
  config.Links[0].Cron = "@Daily";  // rejected, but it keeps its place
  config.Links[1].Cron = "@every 100s";
  config.Links[1].Linkid = "trunk \"a\"";
  config.Links[1].Siteuuid = "s1";
  config.Links[1].ExportTargets = {{"http", "http://h", "post", "kivo", {"basic", "noc", "hunter2"}}};
  config.CallStats.resize(1);
  config.CallStats[0].Cron = "@every 100s";
  config.CallStats[0].Source = "B";
  config.CallStats[0].Nodes = {{"s2", "a", "b", "c"}};
  jobs_.Replace(plan::Compile(config, rig_.clock.Now()));
  rig_.Start();
  Pass(100s);  // both run, and hold their steps
  Pass(59s);
  EXPECT_EQ(Warnings(0), std::vector<std::string>{});
  Pass(1s);
  const std::vector<std::string> stalled = {
      R"(Worker Links entry 1 (linkid \"trunk \\\"a\\\"\", site \"s1\"): delivery to \"http://noc:***@h/x\" outstanding for 60s)",
      R"(Worker CallStats entry 0 (source \"B\", site \"s2\"): query to \"http://prom/api/v1/query\" outstanding for 60s)",
  };
  EXPECT_EQ(Warnings(2), stalled);
  Pass(30s);
  std::vector<std::string> ended = stalled;
  ended.push_back(
      R"(Worker Links entry 1 (linkid \"trunk \\\"a\\\"\", site \"s1\"): delivery to \"http://noc:***@h/x\" ended after 90s)");
  ended.push_back(
      R"(Worker CallStats entry 0 (source \"B\", site \"s2\"): query to \"http://prom/api/v1/query\" ended after 90s)");
  const std::vector<std::string> all = Warnings(4);
  EXPECT_EQ(std::multiset<std::string>(all.begin(), all.end()),
            std::multiset<std::string>(ended.begin(), ended.end()));
  rig_.scheduler.Stop();
}

}  // namespace
}  // namespace svc

#include "internal/platform/stall/watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/engine/engine.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace {

using namespace std::chrono_literals;
using platform::stall::Step;
using platform::stall::Watch;
using platform::stall::Watched;

// Names a step by its owner's word and the step's detail; scrubs "secret".
class NamedOwner final : public platform::stall::Owner {
 public:
  explicit NamedOwner(std::string name) : name_(std::move(name)) {}
  std::string Name(std::string_view detail) const override {
    return name_ + " (site " + std::string(detail) + ")";
  }
  std::string Scrub(std::string line) const override {
    for (std::size_t at; (at = line.find("secret")) != std::string::npos;) line.replace(at, 6, "***");
    return line;
  }

 private:
  std::string name_;
};

std::string ShowUrl(std::string_view url) { return "[" + std::string(url) + "]"; }

// A watch on an engine of one loop, on a manual clock, with a threshold of
// its own; steps are made and ended on the loop as a run's would be.
class WatchTest : public ::testing::Test {
 protected:
  static constexpr auto kThreshold = 30s;

  ~WatchTest() override {
    platform::engine::RunOn(engine_.Executor(0), [this] { steps_.clear(); });
  }

  // Begins a step and returns its number.
  std::size_t Begin(const NamedOwner* owner, std::string_view what, std::string_view detail,
                    std::string_view url) {
    platform::engine::RunOn(engine_.Executor(0), [&] {
      const Watched watched = watch_.Of(engine_.Executor(0), owner);
      steps_.push_back(std::make_unique<Step>(watched, what, detail, url));
    });
    return steps_.size() - 1;
  }
  void End(std::size_t step) {
    platform::engine::RunOn(engine_.Executor(0), [&] { steps_[step].reset(); });
  }
  // Moves the clock on and lets the loop do what that brings.
  void Pass(std::chrono::steady_clock::duration d) {
    clock_.Advance(d);
    for (int i = 0; i < 8; ++i) platform::engine::RunOn(engine_.Executor(0), [] {});
  }
  // The messages of the warning lines so far.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (const std::string& line : log_.Lines()) {
      const std::string head = R"({"level":"warning","msg":")";
      EXPECT_EQ(line.rfind(head, 0), 0u) << line;
      const std::size_t end = line.find(R"(","time":")");
      out.push_back(line.substr(head.size(), end - head.size()));
    }
    return out;
  }

  testsupport::LogCapture log_{platform::log::Level::kInfo};
  testsupport::ManualClock clock_;
  platform::engine::Engine engine_{1};
  Watch watch_{engine_, clock_, {.stall_after = kThreshold, .show_url = ShowUrl}};
  std::vector<std::unique_ptr<Step>> steps_;  // touched on the loop only
  const NamedOwner hung_{"Worker Links entry 3"};
  const NamedOwner quick_{"Worker CallStats entry 0"};
};

// A step named once when it turns the threshold, never before, and again
// when it ends, with how long it took; a quick step beside it is never
// named.
TEST_F(WatchTest, AStallIsNamedOnceWhenItTurnsTheThresholdAndWhenItEnds) {
  engine_.Start();
  const std::size_t hung = Begin(&hung_, "delivery", "S1", "http://noc/a");
  Pass(10s);
  const std::size_t quick = Begin(&quick_, "query", "S2", "http://prom/q");
  Pass(19s);
  End(quick);
  EXPECT_EQ(Warnings(), std::vector<std::string>{});
  Pass(1s);  // the hung step turns 30 s
  const std::vector<std::string> stalled = {
      R"(Worker Links entry 3 (site S1): delivery to \"[http://noc/a]\" outstanding for 30s)"};
  EXPECT_EQ(Warnings(), stalled);
  Pass(300s);  // named once only
  EXPECT_EQ(Warnings(), stalled);
  End(hung);
  std::vector<std::string> ended = stalled;
  ended.push_back(R"(Worker Links entry 3 (site S1): delivery to \"[http://noc/a]\" ended after 330s)");
  EXPECT_EQ(Warnings(), ended);
}

// Steps that stall are each named when they turn the threshold; the
// owner's Scrub has the last word on every line.
TEST_F(WatchTest, EveryStalledStepIsNamedAndScrubbed) {
  engine_.Start();
  Begin(&hung_, "delivery", "S1", "http://noc:secret@h/a");
  Pass(1s);
  Begin(&quick_, "query", "S2", "http://prom/q");
  Pass(20s);
  const std::size_t young = Begin(&quick_, "query", "S3", "http://prom/q");
  Pass(9s);  // the first turns 30 s
  EXPECT_EQ(Warnings().size(), 1u);
  Pass(1s);  // and the second
  EXPECT_EQ(Warnings(),
            (std::vector<std::string>{
                R"(Worker Links entry 3 (site S1): delivery to \"[http://noc:***@h/a]\" outstanding for 30s)",
                R"(Worker CallStats entry 0 (site S2): query to \"[http://prom/q]\" outstanding for 30s)"}));
  End(young);  // never stalled: no line
  EXPECT_EQ(Warnings().size(), 2u);
}

// Nothing outstanding, nothing waits: the loop's timer ends with the last
// step and comes back with the next one.
TEST_F(WatchTest, AnIdleLoopHasNoTimer) {
  engine_.Start();
  EXPECT_EQ(clock_.Waits(), 0u);
  const std::size_t step = Begin(&quick_, "query", "S2", "http://prom/q");
  EXPECT_TRUE(clock_.WaitForWaits(1));
  End(step);
  Pass(kThreshold);
  EXPECT_TRUE(clock_.WaitForNoWaits());
  const std::size_t again = Begin(&hung_, "delivery", "S1", "http://noc/a");
  Pass(kThreshold);
  EXPECT_EQ(Warnings(),
            std::vector<std::string>{
                R"(Worker Links entry 3 (site S1): delivery to \"[http://noc/a]\" outstanding for 30s)"});
  End(again);
  EXPECT_EQ(Warnings().size(), 2u);
}

// A run without a watch, or on a loop the watch does not know, goes
// unwatched.
TEST_F(WatchTest, StepsOutsideTheWatchAreNotWatched) {
  engine_.Start();
  platform::engine::Engine other(1);
  EXPECT_EQ(watch_.For(other.Executor(0)), nullptr);
  EXPECT_NE(watch_.For(engine_.Executor(0)), nullptr);
  platform::engine::RunOn(engine_.Executor(0), [&] {
    steps_.push_back(std::make_unique<Step>(Watched{}, "delivery", "S1", "http://noc/a"));
    steps_.push_back(std::make_unique<Step>(Watched{nullptr, &hung_}, "delivery", "S1", "u"));
  });
  Pass(kThreshold * 2);
  EXPECT_EQ(clock_.Waits(), 0u);
  EXPECT_EQ(Warnings(), std::vector<std::string>{});
}

}  // namespace

// Reloading the configuration: what a new set of entries does to the jobs
// on a scheduler that runs on the test's clock, and the reload's lines,
// log level and metrics for files of every outcome.

#include "cmd/svc/reload.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cmd/svc/jobs.h"
#include "internal/platform/log/log.h"
#include "internal/platform/metrics/recorder.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process.h"

namespace svc {
namespace {

using namespace std::chrono_literals;

// Runs by name (a link's Linkid, a call job's Source), shared with jobs
// that may outlive a test.
struct Runs {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, int> by_name;
  int total = 0;

  void Add(const std::string& name) {
    std::lock_guard lock(mu);
    ++by_name[name];
    ++total;
    changed.notify_all();
  }
  bool WaitForTotal(int n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 10s, [&] { return total >= n; });
  }
  std::map<std::string, int> Now() {
    std::lock_guard lock(mu);
    return by_name;
  }
};

appconfig::Link LinkNamed(std::string id, std::string cron) {
  appconfig::Link link;
  link.Cron = std::move(cron);
  link.Linkid = std::move(id);
  link.Query = "up";
  return link;
}

appconfig::CallStat CallsNamed(std::string source, std::string cron) {
  appconfig::CallStat stat;
  stat.Cron = std::move(cron);
  stat.Source = std::move(source);
  return stat;
}

class JobsOnTestClock : public ::testing::Test {
 protected:
  // Declared before the jobs, which point into them.
  platform::metrics::Recorder recorder_{"t", JobKinds()};
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  testsupport::SchedulerRig rig_;
  Jobs jobs_{rig_.scheduler, false,
             [runs = runs_](const plan::Link& link, bool) -> asio::awaitable<platform::Status> {
               runs->Add(link.record.Linkid);
               co_return platform::Status{};
             },
             [runs = runs_](const plan::CallStat& stat,
                            bool) -> asio::awaitable<platform::Status> {
               runs->Add(stat.record.Source);
               co_return platform::Status{};
             },
             &recorder_};

  // The configuration compiled at the test clock's present time, as the
  // start and a reload compile it.
  Jobs::Change Replace(appconfig::AppConfig config) {
    return jobs_.Replace(plan::Compile(std::move(config), rig_.clock.Now()));
  }

  // One second passes; returns once the `runs` it brings have been made.
  void Second(int runs) {
    const int before = Total();
    rig_.clock.Advance();
    EXPECT_TRUE(runs_->WaitForTotal(before + runs));
    rig_.Settle();
  }
  int Total() {
    std::lock_guard lock(runs_->mu);
    return runs_->total;
  }
  bool Shows(const std::string& line) const {
    return recorder_.Exposition().find("\n" + line + "\n") != std::string::npos;
  }
  // The exposition's lines of the series of entries named `name`.
  std::vector<std::string> SeriesOf(const std::string& name) const {
    std::vector<std::string> lines;
    const std::string page = recorder_.Exposition();
    for (size_t at = 0, end; at < page.size(); at = end + 1) {
      end = page.find('\n', at);
      if (end == std::string::npos) end = page.size();
      const std::string line = page.substr(at, end - at);
      if (line.find("name=\"" + name + "\"") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

};

// At 10:00:01 the configuration changes: of two identical entries one
// stays and one goes, an entry that moved in its list stays with its plan
// (no run in the reload's second, its run at 10:00:10 on time), an entry
// whose content changed is a new one, and a new entry is planned from the
// reload. The metrics follow.
TEST_F(JobsOnTestClock, ReloadKeepsMatchingEntriesWithTheirPlans) {
  appconfig::AppConfig first;
  first.Links = {LinkNamed("ten", "*/10 * * * * *"), LinkNamed("pair", "* * * * * *"),
                 LinkNamed("pair", "* * * * * *"), LinkNamed("gone", "* * * * * *")};
  first.CallStats = {CallsNamed("calls", "* * * * * *")};
  const Jobs::Change started = Replace(first);
  EXPECT_EQ(started.added, 5u);
  rig_.Start();
  Second(4);  // 10:00:01: pair twice, gone, calls

  appconfig::AppConfig second;
  second.Links = {LinkNamed("pair", "* * * * * *"), LinkNamed("ten", "*/10 * * * * *"),
                  LinkNamed("new", "@every 2s"), LinkNamed("rejected", "@Daily")};
  second.CallStats = {CallsNamed("calls", "* * * * * *")};
  second.CallStats[0].Nodes = {{"site-a", "a", "b", "c"}};  // changed content
  const Jobs::Change change = Replace(second);
  EXPECT_EQ(change.kept, 2u);
  EXPECT_EQ(change.removed, 3u);
  EXPECT_EQ(change.added, 3u);
  rig_.Settle();

  // 10:00:02 to 10:00:09: pair and calls each second, new at :03 :05 :07 :09.
  for (int second_of_minute = 2; second_of_minute <= 9; ++second_of_minute) {
    Second(2 + (second_of_minute % 2 == 1 ? 1 : 0));
  }
  Second(3);  // 10:00:10: pair, calls, ten
  EXPECT_EQ(runs_->Now(), (std::map<std::string, int>{
                              {"pair", 2 + 9}, {"gone", 1}, {"calls", 10}, {"ten", 1}, {"new", 4}}));

  const auto id = [](const auto& entries, size_t i) {
    return plan::Identities(entries)[i].Text();
  };
  for (const std::string& line : {
           std::string(R"(prom2kivo_entries{kind="links",state="scheduled"} 3)"),
           std::string(R"(prom2kivo_entries{kind="links",state="rejected"} 1)"),
           std::string(R"(prom2kivo_entries{kind="callStats",state="scheduled"} 1)"),
           // The kept entries under their identities, with their counts.
           R"(prom2kivo_runs_total{entry=")" + id(first.Links, 0) +
               R"(",kind="links",name="ten",result="success"} 1)",
           // The first of the pair: its run at 10:00:01 and the nine after.
           R"(prom2kivo_runs_total{entry=")" + id(first.Links, 1) +
               R"(",kind="links",name="pair",result="success"} 10)",
           R"(prom2kivo_runs_total{entry=")" + id(second.Links, 2) +
               R"(",kind="links",name="new",result="success"} 4)",
           // The changed entry is another entry, and starts its counts afresh.
           R"(prom2kivo_runs_total{entry=")" + id(second.CallStats, 0) +
               R"(",kind="callStats",name="calls",result="success"} 9)",
       }) {
    EXPECT_TRUE(Shows(line)) << line << "\n" << recorder_.Exposition();
  }
  EXPECT_EQ(recorder_.Exposition().find("name=\"gone\""), std::string::npos);
  // The second of the pair went with its own label.
  EXPECT_EQ(recorder_.Exposition().find(id(first.Links, 2)), std::string::npos);
  EXPECT_EQ(id(first.Links, 2), id(first.Links, 1) + "-2");
  ASSERT_TRUE(rig_.scheduler.Running());
  rig_.scheduler.Stop();
}

// Removing an entry leaves the series of every other entry as they were:
// the same label values and the same counts right after the reload, and
// counting on from there.
TEST_F(JobsOnTestClock, SeriesOfTheOthersSurviveARemoval) {
  appconfig::AppConfig first;
  first.Links = {LinkNamed("a", "* * * * * *"), LinkNamed("b", "* * * * * *"),
                 LinkNamed("c", "* * * * * *")};
  first.CallStats = {CallsNamed("d", "* * * * * *")};
  Replace(first);
  rig_.Start();
  Second(4);
  Second(4);
  const std::vector<std::string> b = SeriesOf("b"), c = SeriesOf("c"), d = SeriesOf("d");
  ASSERT_FALSE(b.empty());

  appconfig::AppConfig second = first;
  second.Links.erase(second.Links.begin());
  EXPECT_EQ(Replace(second).kept, 3u);
  rig_.Settle();
  EXPECT_EQ(SeriesOf("b"), b);
  EXPECT_EQ(SeriesOf("c"), c);
  EXPECT_EQ(SeriesOf("d"), d);
  EXPECT_TRUE(SeriesOf("a").empty());

  Second(3);
  const std::string b_label = plan::Identities(first.Links)[1].Text();
  EXPECT_TRUE(Shows(R"(prom2kivo_runs_total{entry=")" + b_label +
                    R"(",kind="links",name="b",result="success"} 3)"))
      << recorder_.Exposition();
  rig_.scheduler.Stop();
}

// A reload that removes every entry stops all runs; one that brings them
// back plans them afresh.
TEST_F(JobsOnTestClock, EmptyThenBack) {
  appconfig::AppConfig full;
  full.Links = {LinkNamed("a", "* * * * * *"), LinkNamed("b", "* * * * * *")};
  Replace(full);
  rig_.Start();
  Second(2);
  const Jobs::Change emptied = Replace(appconfig::AppConfig{});
  EXPECT_EQ(emptied.removed, 2u);
  rig_.clock.Advance();
  rig_.Settle();
  EXPECT_EQ(Total(), 2);
  EXPECT_TRUE(Shows(R"(prom2kivo_entries{kind="links",state="scheduled"} 0)"));
  const Jobs::Change back = Replace(full);
  EXPECT_EQ(back.added, 2u);
  rig_.Settle();  // the planner takes the entries
  Second(2);
  EXPECT_EQ(runs_->Now(), (std::map<std::string, int>{{"a", 2}, {"b", 2}}));
  rig_.scheduler.Stop();
}

TEST(ReloadOnHangUp, ValuesOfTheVariable) {
  struct Case {
    const char* value;
    std::optional<bool> want;  // nullopt: refused
  };
  const Case cases[] = {
      {nullptr, false}, {"", false},      {"0", false},       {"false", false},
      {"1", true},      {"true", true},   {"TRUE", std::nullopt}, {"yes", std::nullopt},
      {" 1", std::nullopt}, {"2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    const platform::Result<bool> got = ReloadOnHangUp(c.value);
    if (c.want) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got.has_value());
    }
  }
  EXPECT_EQ(ReloadOnHangUp("on\n\"x\"").error().text,
            R"(PROM2KIVO_RELOAD_ON_SIGHUP: invalid value "on\n\"x\"": want 1, true, 0 or false)");
}

constexpr const char* kElection =
    "leaderElection:\n  endpoints: [http://127.0.0.1:2379]\n  key: /p2k/a\n  ttl: 10s\n";

// The reload's outcome for each kind of file, from a start whose file had
// logLevel info and the election kElection.
TEST(Reloader, LinesThresholdAndMetricsForEachOutcome) {
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: the file is gone
    bool loads;
    std::vector<std::string> lines;  // level and msg of each line
    platform::log::Level threshold_after;
  };
  const std::string link = "links:\n  - cron: '* * * * * *'\n    linkid: x\n";
  const std::vector<Case> cases = {
      {"truncated", "links:\n  - cron: '* * * * * *'\n    linkid: [x\n", false,
       {"error Configuration reload failed: failed to load unmarshal configuration file: yaml: "
        "line 4: did not find expected ',' or ']'"},
       platform::log::Level::kInfo},
      {"gone", std::nullopt, false,
       {"error Configuration reload failed: failed to load read configuration file: open PATH: "
        "no such file or directory"},
       platform::log::Level::kInfo},
      {"obsolete", "queries:\n  - cron: x\n", false,
       {"error Configuration reload failed: config error: queries should be renamed to links"},
       platform::log::Level::kInfo},
      {"good, same election moved", link + "logLevel: debug\n" + kElection, true,
       {"info Configuration reloaded"}, platform::log::Level::kDebug},
      {"good, quiet", std::string(kElection) + link + "logLevel: error\n", true, {},
       platform::log::Level::kError},
      {"election changed", link + "leaderElection:\n  endpoints: [http://127.0.0.1:2379]\n"
                                  "  key: /p2k/b\n",
       true,
       {"warning Configuration reload: leaderElection changed; it stays as started until a "
        "restart",
        "info Configuration reloaded"},
       platform::log::Level::kInfo},
      {"election gone", link, true,
       {"warning Configuration reload: leaderElection changed; it stays as started until a "
        "restart",
        "info Configuration reloaded"},
       platform::log::Level::kInfo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testsupport::MakeTempDir() + "/config.yaml";
    if (c.file) testsupport::WriteFile(path, *c.file);
    appconfig::AppConfig started;
    started.LeaderElection = appconfig::LeaderElection{{"http://127.0.0.1:2379"}, "/p2k/a", "10s"};
    platform::metrics::Recorder recorder("t", JobKinds());
    recorder.ConfigLoaded(1);
    std::optional<size_t> applied;  // the links of the plan applied
    const testsupport::ManualClock clock;  // 2024-05-01 10:00:00 UTC
    ApplyConfig apply;
    apply.compile = [&clock](appconfig::AppConfig config) {
      return plan::Compile(std::move(config), clock.Now());
    };
    apply.apply = [&applied](const plan::Plan& plan) {
      applied = plan.links.size();
      return Jobs::Change{};
    };
    Reloader reloader(path, std::move(apply), started, &recorder, clock);

    testsupport::LogCapture capture(platform::log::Level::kInfo);
    EXPECT_EQ(reloader.Reload(), c.loads);
    EXPECT_EQ(platform::log::Threshold(), c.threshold_after);
    std::vector<std::string> lines;
    for (const std::string& line : capture.Lines()) {
      const std::string level = line.substr(10, line.find('"', 10) - 10);
      const size_t msg = line.find("\"msg\":\"") + 7;
      std::string text = line.substr(msg, line.find("\",\"time\"") - msg);
      if (const size_t at = text.find(path); at != std::string::npos) text.replace(at, path.size(), "PATH");
      lines.push_back(level + " " + text);
    }
    EXPECT_EQ(lines, c.lines);
    // Nothing of a failed load is applied; a good one hands over its entries.
    EXPECT_EQ(applied.has_value(), c.loads);
    if (applied) {
      EXPECT_EQ(*applied, 1u);
    }

    const std::string page = recorder.Exposition();
    EXPECT_NE(page.find(std::string("\nprom2kivo_config_last_reload_successful ") +
                        (c.loads ? "1" : "0") + "\n"),
              std::string::npos);
    EXPECT_NE(page.find(std::string("\nprom2kivo_config_reloads_total{result=\"") +
                        (c.loads ? "success" : "failure") + "\"} 1\n"),
              std::string::npos);
    // The time of the last good reload is the reloader's clock's.
    EXPECT_NE(page.find(std::string("\nprom2kivo_config_last_reload_success_timestamp_seconds ") +
                        (c.loads ? "1714557600" : "1") + "\n"),
              std::string::npos)
        << page;
  }
}

}  // namespace
}  // namespace svc

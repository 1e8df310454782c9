#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <type_traits>

#include "cmd/svc/jobs.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/cron/scheduler.h"
#include "internal/platform/log/log.h"
#include "tests/support/builders.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process.h"
#include "internal/platform/engine/engine.h"

using platform::engine::BlockOn;

namespace svc {
namespace {

using namespace std::chrono_literals;

// The log at threshold info for the life of the object.
class LogCapture : public testsupport::LogCapture {
 public:
  LogCapture() : testsupport::LogCapture(platform::log::Level::kInfo) {}
};

// Whether `text` is exactly one error line whose message is `msg` (which
// holds nothing that JSON escapes).
bool IsOneErrorLine(const std::string& text, const std::string& msg) {
  const std::string head = "{\"level\":\"error\",\"msg\":\"" + msg + "\",\"time\":\"";
  return text.starts_with(head) && text.ends_with("\"}\n") &&
         text.find('\n') == text.size() - 1;
}

template <class Record>
auto Compiled(Record record) {
  if constexpr (std::is_same_v<Record, appconfig::Link>) {
    return std::make_shared<const plan::Link>(plan::CompileLink(std::move(record)));
  } else {
    return std::make_shared<const plan::CallStat>(plan::CompileCallStat(std::move(record)));
  }
}

appconfig::Link TwoTargetLink() {
  appconfig::Link link = testsupport::MakeLink(
      "http://127.0.0.1:9090", "up",
      {
          {"http", "http://127.0.0.1:8080", "post", "kivo", {"basic", "noc", "first-secret"}},
          {"http", "http://noc:second-secret@127.0.0.1:8081", "put", "kivo",
           {"basic", "ops", "third-secret"}},
      });
  link.Cron = "0 */5 * * * *";
  link.Siteuuid = "site-1";
  return link;
}

appconfig::CallStat TwoNodeCallStat() {
  appconfig::CallStat stat;
  stat.Cron = "@every 1m";
  stat.Prometheus = "http://prom:prom-secret@127.0.0.1:9090";
  stat.Source = "site-calls";
  stat.ExportTargets = {{"http", "http://127.0.0.1:8080", "post", "kivo", {}}};
  stat.Nodes = {{"site-a", "sum(a)", "sum(b)", "max(c)"},
                {"site-b", "sum(d)", "sum(e)", "max(f)"}};
  return stat;
}

TEST(RunFailureLine, LinkWithTwoTargets) {
  LogCapture capture;
  const auto job = LinkJob(Compiled(TwoTargetLink()), false, [](const plan::Link&, bool) -> asio::awaitable<platform::Status> {
    co_return platform::Fail("query failed: connection refused");
  });
  EXPECT_EQ(BlockOn(job.run()), platform::cron::RunResult::kFailure);
  const std::string text = capture.Text();
  EXPECT_TRUE(IsOneErrorLine(
      text,
      "Worker Links {Cron:0 */5 * * * * Prometheus:http://127.0.0.1:9090 Query:up "
      "Siteuuid:site-1 Linkid:trunk-a Linktype:sip Source:edge-1 Dest:core-1 "
      "ExportTargets:[{Type:http Url:http://127.0.0.1:8080 Method:post Name:kivo "
      "Auth:{Type:basic Username:noc Password:********}} "
      "{Type:http Url:http://noc:********@127.0.0.1:8081 Method:put Name:kivo "
      "Auth:{Type:basic Username:ops Password:********}}]} "
      "query failed: connection refused"))
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST(RunFailureLine, CallStatWithTwoNodes) {
  LogCapture capture;
  const auto job = CallStatJob(Compiled(TwoNodeCallStat()), false, [](const plan::CallStat&, bool) -> asio::awaitable<platform::Status> {
    co_return platform::Fail("export rejected: status 503");
  });
  EXPECT_EQ(BlockOn(job.run()), platform::cron::RunResult::kFailure);
  const std::string text = capture.Text();
  EXPECT_TRUE(IsOneErrorLine(
      text,
      "Worker CallStats {Cron:@every 1m Prometheus:http://prom:********@127.0.0.1:9090 "
      "Source:site-calls ExportTargets:[{Type:http Url:http://127.0.0.1:8080 "
      "Method:post Name:kivo Auth:{Type: Username: Password:********}}] "
      "Nodes:[{Siteuuid:site-a Numberofactivecalls:sum(a) Numberofcalls:sum(b) "
      "Condition:max(c)} {Siteuuid:site-b Numberofactivecalls:sum(d) "
      "Numberofcalls:sum(e) Condition:max(f)}]} export rejected: status 503"))
      << text;
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

// Whatever the masks leave, the scrubber takes out: here error texts that
// echo the credentials (a peer's answer body, a malformed URL named in a
// cause) and addresses whose shape defeats a strict reading.
TEST(RunFailureLine, NoSecretSurvivesInTheEntryOrTheError) {
  appconfig::Link link;
  link.Cron = "* * * * * *";
  link.Prometheus = "http://prom:1234#PW@127.0.0.1:9090/?api_key=KEY-0123456789";
  link.Source = "edge-1";
  link.ExportTargets = {
      {"http", "http://noc:EXP#PASS9@127.0.0.1:8080", "post", "kivo",
       {"basic", "noc", "hunter2"}},
      {"http", "http:/TOKEN-abcdef@127.0.0.1:8081", "post", "kivo", {"bearer", "", "x y z"}},
  };
  LogCapture capture;
  const auto job = LinkJob(Compiled(link), false, [](const plan::Link&, bool) -> asio::awaitable<platform::Status> {
    co_return platform::Fail(
        "Error make http://noc:EXP#PASS9@127.0.0.1:8080, status: 401 Unauthorized, body: "
        "wrong password hunter2 in bm9jOmh1bnRlcjI= for x y z via /?api_key=KEY-0123456789 "
        "at prom:1234");
  });
  EXPECT_EQ(BlockOn(job.run()), platform::cron::RunResult::kFailure);
  const std::string text = capture.Text();
  EXPECT_TRUE(IsOneErrorLine(
      text,
      "Worker Links {Cron:* * * * * * Prometheus:http://prom:********@127.0.0.1:9090/?api_key=*** "
      "Query: Siteuuid: Linkid: Linktype: Source:edge-1 Dest: "
      "ExportTargets:[{Type:http Url:http://127.0.0.1:8080 Method:post Name:kivo "
      "Auth:{Type:basic Username:noc Password:********}} "
      "{Type:http Url:http://127.0.0.1:8081 Method:post Name:kivo "
      "Auth:{Type:bearer Username: Password:********}}]} "
      "Error make http://noc:***@127.0.0.1:8080, status: 401 Unauthorized, body: "
      "wrong password *** in *** for *** via /?api_key=*** at ***"))
      << text;
}

// A password of one to three bytes is masked where it stands as a
// password, and garbles no word of the line: "x" inside "ExportTargets"
// stays, and so does the rest of the rendering.
TEST(RunFailureLine, AShortPasswordGarblesNothing) {
  appconfig::Link link = TwoTargetLink();
  link.ExportTargets.resize(1);
  link.ExportTargets[0].Url = "http://noc:x@127.0.0.1:8080";
  link.ExportTargets[0].Auth = {"basic", "noc", "x"};
  LogCapture capture;
  const auto job = LinkJob(Compiled(link), false, [](const plan::Link&, bool) -> asio::awaitable<platform::Status> {
    co_return platform::Fail("Post \"http://noc:x@127.0.0.1:8080/kivo\": exit");
  });
  EXPECT_EQ(BlockOn(job.run()), platform::cron::RunResult::kFailure);
  EXPECT_TRUE(IsOneErrorLine(
      capture.Text(),
      "Worker Links {Cron:0 */5 * * * * Prometheus:http://127.0.0.1:9090 Query:up "
      "Siteuuid:site-1 Linkid:trunk-a Linktype:sip Source:edge-1 Dest:core-1 "
      "ExportTargets:[{Type:http Url:http://noc:********@127.0.0.1:8080 Method:post Name:kivo "
      "Auth:{Type:basic Username:noc Password:********}}]} "
      "Post \\\"http://noc:***@127.0.0.1:8080/kivo\\\": exit"))
      << capture.Text();
}

TEST(RunFailureLine, NothingWrittenWhenTheWorkerSucceeds) {
  LogCapture capture;
  const auto link_job =
      LinkJob(Compiled(TwoTargetLink()), false, [](const plan::Link&, bool) -> asio::awaitable<platform::Status> {
        co_return platform::Status{};
      });
  EXPECT_EQ(BlockOn(link_job.run()), platform::cron::RunResult::kSuccess);
  const auto stat_job = CallStatJob(Compiled(TwoNodeCallStat()), false,
      [](const plan::CallStat&, bool) -> asio::awaitable<platform::Status> { co_return platform::Status{}; });
  EXPECT_EQ(BlockOn(stat_job.run()), platform::cron::RunResult::kSuccess);
  EXPECT_EQ(capture.Text(), "");
}

// Each run starts from the job's own copy: what a worker does to its
// argument reaches neither the next run nor the failure line.
TEST(Job, EveryRunGetsAFreshCopyAndTheDebugFlag) {
  LogCapture capture;
  std::vector<std::string> seen;
  const auto job = LinkJob(Compiled(TwoTargetLink()), true, [&](const plan::Link& compiled, bool debug) -> asio::awaitable<platform::Status> {
    appconfig::Link link = compiled.record;
    seen.push_back(link.Siteuuid + (debug ? " debug" : " quiet"));
    link.Siteuuid = "changed";
    link.ExportTargets.clear();
    co_return platform::Fail("e");
  });
  EXPECT_EQ(BlockOn(job.run()), platform::cron::RunResult::kFailure);
  EXPECT_EQ(BlockOn(job.run()), platform::cron::RunResult::kFailure);
  EXPECT_EQ(seen, (std::vector<std::string>{"site-1 debug", "site-1 debug"}));
  const std::string text = capture.Text();
  EXPECT_EQ(text.find("changed"), std::string::npos) << text;
  EXPECT_NE(text.find("Siteuuid:site-1 "), std::string::npos) << text;
}

// What the fake workers saw, shared with jobs that may outlive a test.
struct Calls {
  std::mutex mu;
  std::condition_variable changed;
  std::set<std::string> seen;

  void Add(std::string what) {
    std::lock_guard lock(mu);
    seen.insert(std::move(what));
    changed.notify_all();
  }
};

TEST(Register, RejectedExpressionsAreSkippedSilently) {
  LogCapture capture;
  appconfig::AppConfig config;
  config.Links.resize(3);
  config.Links[0].Cron = "@Daily";
  config.Links[0].Siteuuid = "bad-link";
  config.Links[1].Cron = "* * * * * *";
  config.Links[1].Siteuuid = "good-link";
  config.Links[2].Cron = "0 0 0 * * 7";
  config.Links[2].Siteuuid = "bad-link-2";
  config.CallStats.resize(2);
  config.CallStats[0].Cron = "* * * * *";
  config.CallStats[0].Source = "good-calls";
  config.CallStats[1].Cron = "@every 1h ";
  config.CallStats[1].Source = "bad-calls";

  auto calls = std::make_shared<Calls>();
  testsupport::SchedulerRig rig;
  platform::cron::Scheduler& scheduler = rig.scheduler;
  Register(
      scheduler, plan::Compile(config, rig.clock.Now()), true,
      [calls](const plan::Link& link, bool debug) -> asio::awaitable<platform::Status> {
        calls->Add("link " + link.record.Siteuuid + (debug ? " debug" : ""));
        co_return platform::Status{};
      },
      [calls](const plan::CallStat& stat, bool debug) -> asio::awaitable<platform::Status> {
        calls->Add("calls " + stat.record.Source + (debug ? " debug" : ""));
        co_return platform::Status{};
      });
  rig.Start();
  rig.clock.Advance();
  {
    std::unique_lock lock(calls->mu);
    EXPECT_TRUE(calls->changed.wait_for(lock, 10s, [&] { return calls->seen.size() >= 2; }));
  }
  scheduler.Stop();
  std::lock_guard lock(calls->mu);
  EXPECT_EQ(calls->seen,
            (std::set<std::string>{"link good-link debug", "calls good-calls debug"}));
  EXPECT_EQ(capture.Text(), "");
}

// With metrics, every entry is counted by the verdict on its expression,
// judged once at registration; a scheduled entry gets its series, its
// interval from its first two due times, and hooks that count its runs.
TEST(Register, CountsEntriesByVerdictAndTheirRuns) {
  LogCapture capture;  // the failed run's line
  appconfig::AppConfig config;
  config.Links.resize(2);
  config.Links[0].Cron = "*/10 * * * * *";
  config.Links[0].Linkid = "ten";
  config.Links[1].Cron = "@Daily";
  config.Links[1].Linkid = "rejected";
  config.CallStats.resize(2);
  config.CallStats[0].Cron = "0 0 0 30 2 *";
  config.CallStats[0].Source = "never";
  config.CallStats[1].Cron = "@every 90s";
  config.CallStats[1].Source = "calls";

  platform::metrics::Recorder recorder("t", JobKinds());
  auto calls = std::make_shared<Calls>();
  testsupport::SchedulerRig rig;
  Register(
      rig.scheduler, plan::Compile(config, rig.clock.Now()), false,
      [calls](const plan::Link& link, bool) -> asio::awaitable<platform::Status> {
        calls->Add("link " + link.record.Linkid);
        co_return platform::Status{};
      },
      [calls](const plan::CallStat& stat, bool) -> asio::awaitable<platform::Status> {
        calls->Add("calls " + stat.record.Source);
        co_return platform::Fail("e");
      },
      &recorder);
  const auto has = [&](const std::string& line) {
    return recorder.Exposition().find("\n" + line + "\n") != std::string::npos;
  };
  // Each entry's series are labelled with its identity.
  const std::string ten = "entry=\"" + plan::Identities(config.Links)[0].Text() + "\"";
  const std::string calls_id = "entry=\"" + plan::Identities(config.CallStats)[1].Text() + "\"";
  for (const std::string& line : std::vector<std::string>{
           std::string(R"(prom2kivo_entries{kind="links",state="scheduled"} 1)"),
           std::string(R"(prom2kivo_entries{kind="links",state="rejected"} 1)"),
           R"(prom2kivo_entries{kind="callStats",state="never"} 1)",
           R"(prom2kivo_entries{kind="callStats",state="scheduled"} 1)",
           "prom2kivo_entry_interval_seconds{" + ten + R"(,kind="links",name="ten"} 10)",
           "prom2kivo_entry_interval_seconds{" + calls_id + R"(,kind="callStats",name="calls"} 90)",
       }) {
    EXPECT_TRUE(has(line)) << line << "\n" << recorder.Exposition();
  }
  EXPECT_EQ(recorder.Exposition().find("name=\"rejected\""), std::string::npos);

  rig.Start();
  rig.clock.Advance(std::chrono::seconds(90));  // the link's 10:00:10 run, late
  {
    std::unique_lock lock(calls->mu);
    EXPECT_TRUE(calls->changed.wait_for(lock, 10s, [&] { return calls->seen.size() >= 2; }));
  }
  rig.Settle();  // the runs have ended and been counted
  rig.scheduler.Stop();
  for (const std::string& line : std::vector<std::string>{
           "prom2kivo_runs_total{" + ten + R"(,kind="links",name="ten",result="success"} 1)",
           "prom2kivo_runs_total{" + calls_id +
               R"(,kind="callStats",name="calls",result="failure"} 1)",
           // Due 10:00:10, woken at 10:01:30: next due 10:01:40.
           "prom2kivo_entry_interval_seconds{" + ten + R"(,kind="links",name="ten"} 90)",
           std::string(R"(prom2kivo_runs_in_flight{kind="links"} 0)"),
       }) {
    EXPECT_TRUE(has(line)) << line << "\n" << recorder.Exposition();
  }
}

// A fault that escapes a run goes on to the scheduler's guard with the
// entry named in front of its description; its trace is the raise's.
TEST(FaultLine, NamesTheEntry) {
  auto throws = []() -> asio::awaitable<platform::Status> {
    throw platform::AbnormalEnd("query returned a matrix result where a vector was expected");
    co_return platform::Status();
  };
  appconfig::Link link = TwoTargetLink();
  link.Linkid = "trunk \"a\"";
  const auto link_job =
      LinkJob(Compiled(link), false, [&](const plan::Link&, bool) { return throws(); });
  const auto stat_job = CallStatJob(Compiled(TwoNodeCallStat()), false,
                                    [&](const plan::CallStat&, bool) { return throws(); });
  struct Case {
    const char* name;
    const platform::cron::Job& job;
    std::string want;
  };
  const Case cases[] = {
      {"link", link_job, "Links entry 0 linkid \"trunk \\\"a\\\"\": "},
      {"call statistics", stat_job, "CallStats entry 0 source \"site-calls\": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    try {
      static_cast<void>(BlockOn(c.job.run()));
      ADD_FAILURE() << "no fault";
    } catch (const platform::AbnormalEnd& fault) {
      EXPECT_EQ(std::string(fault.what()),
                c.want + "query returned a matrix result where a vector was expected");
      EXPECT_FALSE(fault.frames().empty());
    }
    EXPECT_EQ(capture.Text(), "");  // no run-failure line
  }
}

}  // namespace
}  // namespace svc

// The service's side of the status board: how an entry is described (its
// texts scrubbed of its secrets) and what the jobs put on the board at the
// start, at each run and at a reload, on the test's clock.
#include "cmd/svc/status_entry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cmd/svc/jobs.h"
#include "internal/plan/plan.h"
#include "internal/platform/error/abnormal_end.h"
#include "internal/platform/cron/verdict.h"
#include "internal/status/board.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"

namespace svc {
namespace {

using namespace std::chrono_literals;
using platform::cron::Judge;

appconfig::ExportTarget Target(std::string url, std::string password) {
  appconfig::ExportTarget t;
  t.Type = "http";
  t.Name = "kivo";
  t.Url = std::move(url);
  t.Auth.Type = "basic";
  t.Auth.Username = "noc";
  t.Auth.Password = std::move(password);
  return t;
}

// Names that carry the entry's own secrets show them masked, in each form
// the log hides.
TEST(Describe, ScrubsEveryTextOfTheEntry) {
  appconfig::Link link;
  link.Cron = "* * * * * * LINKPASS1";
  link.Prometheus = "http://user:PROM#PASS2@127.0.0.1:9090";
  link.Linkid = "LINKPASS1";
  link.Source = "edge PROM#PASS2 edge";
  link.Siteuuid = "bm9jOkxJTktQQVNTMQ==";  // noc:LINKPASS1, as basic auth sends it
  link.ExportTargets = {Target("http://127.0.0.1:1", "LINKPASS1")};
  const auto now = std::chrono::system_clock::now();
  const plan::Link compiled = plan::CompileLink(link, now);
  const status::Descriptor d = Describe(compiled, 4, 17, Judge(link.Cron, now));
  EXPECT_EQ(d.kind, "links");
  EXPECT_EQ(d.index, 4u);
  EXPECT_EQ(d.line, 17u);
  // The id is the identity the metrics label the entry with, not its place.
  EXPECT_EQ(d.id, compiled.identity.Text());
  EXPECT_EQ(d.id.size(), 16u);
  EXPECT_EQ(d.linkid, "***");
  EXPECT_EQ(d.source, "edge *** edge");
  EXPECT_EQ(d.siteuuids, (std::vector<std::string>{"***"}));
  EXPECT_EQ(d.cron, "* * * * * * ***");
  EXPECT_FALSE(d.schedule);  // seven fields: rejected

  appconfig::CallStat calls;
  calls.Cron = "0 0 0 30 2 *";
  calls.Source = "sites";
  calls.Nodes = {{"site-a", "", "", ""}, {"CALLPASS3", "", "", ""}};
  calls.ExportTargets = {Target("http://127.0.0.1:1", "CALLPASS3")};
  const status::Descriptor c =
      Describe(plan::CompileCallStat(calls, now), 0, 30, Judge(calls.Cron, now));
  EXPECT_EQ(c.kind, "callStats");
  EXPECT_EQ(c.linkid, "");
  EXPECT_EQ(c.siteuuids, (std::vector<std::string>{"site-a", "***"}));
  EXPECT_TRUE(c.schedule);
  EXPECT_TRUE(c.never);
}

appconfig::Link LinkNamed(std::string id, std::string cron, std::string password = "") {
  appconfig::Link link;
  link.Cron = std::move(cron);
  link.Linkid = std::move(id);
  link.ExportTargets = {Target("http://127.0.0.1:1", std::move(password))};
  return link;
}

std::vector<std::string> Names(const status::Board::View& view) {
  std::vector<std::string> out;
  for (const status::Listed& l : *view.entries) out.push_back(l.entry->linkid);
  return out;
}

// The jobs publish their entries in the file's order, count each run in
// its entry's slot with the run's error scrubbed, and a reload that keeps
// an entry keeps its runs while it shows the entry at its new place.
TEST(JobsOnTheBoard, PublishCountAndKeepAcrossAReload) {
  testsupport::LogCapture log;  // the run-failure lines
  status::Board board("t", std::chrono::system_clock::now(), "config.yaml");
  testsupport::SchedulerRig rig;
  Jobs jobs(
      rig.scheduler, false,
      [](const plan::Link& compiled, bool) -> asio::awaitable<platform::Status> {
        const appconfig::Link& link = compiled.record;
        if (link.Linkid == "bad") co_return platform::Fail("refused by noc:BADPASS4 at peer");
        if (link.Linkid == "faulty") throw platform::AbnormalEnd("unexpected reply for BADPASS4");
        co_return platform::Status{};
      },
      [](const plan::CallStat&, bool) -> asio::awaitable<platform::Status> {
        co_return platform::Status{};
      },
      nullptr, &board);

  appconfig::AppConfig first;
  first.Links = {LinkNamed("good", "* * * * * *"), LinkNamed("bad", "* * * * * *", "BADPASS4"),
                 LinkNamed("rejected", "@Daily"), LinkNamed("faulty", "* * * * * *", "BADPASS4")};
  first.LinkLines = {20, 5, 12, 30};
  jobs.Replace(plan::Compile(first, rig.clock.Now()));
  EXPECT_EQ(Names(board.Look()), (std::vector<std::string>{"bad", "rejected", "good", "faulty"}));
  rig.Start();
  rig.clock.Advance();
  rig.Settle();
  // The runs end on the loop; wait (bounded) for both.
  const auto both_ran = [&board] {
    const auto view = board.Look();
    std::size_t ran = 0;
    for (const status::Listed& l : *view.entries) ran += l.runs && l.runs->Read().last_run;
    return ran == 3;
  };
  for (int i = 0; i < 500 && !both_ran(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(both_ran());

  status::Board::View view = board.Look();
  const auto now = rig.clock.Now();
  const status::Listed& bad = (*view.entries)[0];
  const status::RunSnapshot bad_runs = bad.runs->Read();
  EXPECT_EQ(status::StateOf(*bad.entry, &bad_runs, false, now), status::State::kFailing);
  ASSERT_TRUE(bad_runs.last_run->error);
  EXPECT_EQ(*bad_runs.last_run->error, "refused by noc:*** at peer");
  EXPECT_EQ(bad.entry->line, 5u);
  EXPECT_EQ((*view.entries)[1].runs, nullptr);  // rejected: never runs
  EXPECT_EQ(status::StateOf(*(*view.entries)[1].entry, nullptr, false, now), status::State::kNever);
  const std::shared_ptr<const status::RunSlot> good_slot = (*view.entries)[2].runs;
  // A run that ended abnormally shows the fault line's description, naming
  // the entry as that line does, scrubbed.
  const status::RunSnapshot faulty = (*view.entries)[3].runs->Read();
  EXPECT_EQ(faulty.last_run->result, platform::cron::RunResult::kFault);
  ASSERT_TRUE(faulty.last_run->error);
  EXPECT_EQ(*faulty.last_run->error,
            "cron: panic running job: Links entry 3 linkid \"faulty\": unexpected reply for ***");

  // "good" moves to the front of the list and of the file; "bad" goes.
  appconfig::AppConfig second;
  second.Links = {LinkNamed("good", "* * * * * *"), LinkNamed("new", "@every 1h")};
  second.LinkLines = {3, 8};
  jobs.Replace(plan::Compile(second, rig.clock.Now()));
  view = board.Look();
  EXPECT_EQ(Names(view), (std::vector<std::string>{"good", "new"}));
  EXPECT_EQ((*view.entries)[0].runs, good_slot);
  EXPECT_EQ((*view.entries)[0].entry->index, 0u);
  EXPECT_EQ((*view.entries)[0].entry->line, 3u);
  EXPECT_TRUE((*view.entries)[0].runs->Read().last_run);
  EXPECT_FALSE((*view.entries)[1].runs->Read().last_run);
  rig.scheduler.Stop();
}

}  // namespace
}  // namespace svc

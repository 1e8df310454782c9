#include "internal/plan/plan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "internal/platform/text/base64.h"
#include "internal/platform/http/basic_auth.h"
#include "tests/support/builders.h"
#include "tests/support/process.h"

namespace plan {
namespace {

using testsupport::KivoTarget;
using testsupport::MakeLink;
using testsupport::MakeStat;
using testsupport::Node;

// 2024-05-01 10:00:00 UTC.
const auto kNow = std::chrono::system_clock::from_time_t(1714557600);

// Every entry is judged once, into what each later step reads: the verdict
// on its cron, its parsed address (shared by the entries that name it), its
// targets pointing into its record, its identity.
TEST(Compile, EachEntryJudgedOnce) {
  appconfig::AppConfig config;
  config.LogLevel = "debug";
  config.Links = {MakeLink("http://prom:9090", "up", {KivoTarget("http://noc:8080")}),
                  MakeLink("http://prom:9090", "down", {KivoTarget("http://noc:8080", "")}),
                  MakeLink("http://[::1", "up", {})};
  config.Links[1].Cron = "@Daily";
  config.Links[2].Cron = "0 0 0 30 2 *";
  config.CallStats = {MakeStat("http://prom:9090", {Node("s", "a", "b", "c")}, {})};
  config.CallStats[0].ExportTargets = {{"HTTP", "http://noc:8080", "put", "kivo", {"BASIC", "u", "p"}}};
  const Plan plan = Compile(config, kNow);

  ASSERT_EQ(plan.links.size(), 3u);
  ASSERT_EQ(plan.call_stats.size(), 1u);
  EXPECT_EQ(plan.threshold, platform::log::Level::kDebug);
  using Kind = platform::cron::Verdict::Kind;
  ASSERT_EQ(plan.link_verdicts.size(), 3u);
  EXPECT_EQ(plan.link_verdicts[0]->kind, Kind::kScheduled);
  EXPECT_EQ(plan.link_verdicts[1]->kind, Kind::kRejected);
  EXPECT_EQ(plan.link_verdicts[2]->kind, Kind::kNever);
  EXPECT_EQ(plan.call_stat_verdicts.at(0)->kind, Kind::kScheduled);
  EXPECT_EQ(plan.links[0]->record, config.Links[0]);

  // One parse per address.
  EXPECT_EQ(&plan.links[0]->prometheus(), &plan.links[1]->prometheus());
  EXPECT_EQ(&plan.links[0]->prometheus(), &plan.call_stats[0]->prometheus());
  ASSERT_TRUE(plan.links[0]->prometheus().has_value());
  EXPECT_EQ(plan.links[0]->prometheus()->post_url, "http://prom:9090/api/v1/query");
  EXPECT_FALSE(plan.links[2]->prometheus().has_value());

  const exporter::Target& link_target = plan.links[1]->targets().at(0);
  EXPECT_EQ(*link_target.written, plan.links[1]->record.ExportTargets[0]);
  EXPECT_EQ(link_target.written, &plan.links[1]->common->targets->written[0]);
  EXPECT_NE(&plan.links[0]->targets(), &plan.links[1]->targets());
  EXPECT_EQ(link_target.method, "GET");
  EXPECT_TRUE(link_target.refusal.empty());
  const exporter::Target& stat_target = plan.call_stats[0]->targets().at(0);
  EXPECT_EQ(stat_target.refusal, exporter::kUnsupportedType);
  EXPECT_TRUE(stat_target.basic);
  EXPECT_EQ(stat_target.method, "PUT");
  EXPECT_EQ(stat_target.learned, plan.learned.get());

  EXPECT_EQ(plan.links[0]->identity, Identities(config.Links)[0]);
  EXPECT_EQ(plan.call_stats[0]->identity, Identities(config.CallStats)[0]);
}

// The scrubber is made with the plan, from the record: the configured
// secrets and the proxy variables', shared by the entries whose secrets
// come from the same texts. A password file is not read for it; what the
// file holds joins once a delivery has read it, in every entry's scrubber,
// and stays for the plan of the next reload.
TEST(Compile, ScrubbersFromTheRecordAndWhatDeliveriesRead) {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/pw", "file-secret-1\n");
  appconfig::ExportTarget with_file = KivoTarget("http://noc:8080");
  with_file.Auth = {"basic", "noc", "", dir + "/pw"};
  appconfig::ExportTarget with_password = KivoTarget("http://noc:8080");
  with_password.Auth = {"basic", "noc", "configured-1"};
  appconfig::AppConfig config;
  config.Links = {MakeLink("http://prom:9090", "up", {with_file}),
                  MakeLink("http://prom:9090", "down", {with_file}),
                  MakeLink("http://u:url-secret@prom:9090", "up", {with_password})};
  Plan plan = Compile(config, kNow);
  const Scrubber& first = plan.links[0]->scrubber();
  EXPECT_EQ(plan.links[0]->common, plan.links[1]->common);
  EXPECT_NE(&plan.links[0]->scrubber(), &plan.links[2]->scrubber());
  // The same list of targets is judged once.
  EXPECT_EQ(&plan.links[0]->targets(), &plan.links[1]->targets());
  EXPECT_NE(&plan.links[0]->targets(), &plan.links[2]->targets());

  const std::string line = "file-secret-1 configured-1 url-secret " +
                           platform::text::Base64("noc:configured-1");
  EXPECT_EQ(first.Scrub(line), line);
  EXPECT_EQ(plan.links[2]->scrubber().Scrub(line), "file-secret-1 *** *** ***");

  plan.learned->Learn("noc", "file-secret-1");
  EXPECT_EQ(first.Scrub(line), "*** configured-1 url-secret " +
                                   platform::text::Base64("noc:configured-1"));
  EXPECT_EQ(plan.links[2]->scrubber().Scrub(line), "*** *** *** ***");

  const Plan next = Compile(config, kNow, plan.learned);
  EXPECT_EQ(next.links[0]->scrubber().Scrub("file-secret-1"), "***");
}

// A single entry compiles as it would in a file of its own.
TEST(Compile, OneEntryAlone) {
  const appconfig::Link link = MakeLink("http://prom:9090", "up", {KivoTarget("http://noc:8080")});
  const Link compiled = CompileLink(link, kNow);
  EXPECT_EQ(compiled.identity, Identities(std::vector{link})[0]);
  ASSERT_EQ(compiled.targets().size(), 1u);
  EXPECT_EQ(compiled.targets()[0].written, &compiled.common->targets->written[0]);
  EXPECT_EQ(compiled.common->targets->written, link.ExportTargets);
  const CallStat stat = CompileCallStat(MakeStat("http://prom:9090", {}, {}), kNow);
  EXPECT_TRUE(stat.targets().empty());
}

}  // namespace
}  // namespace plan

/*
 * Tests the process metrics from text parsing up to live values. ParseProcStat and ParseBootTime
 * get literal text, with both the values and the exact error messages checked. ProcessCollector is
 * then run against this very process, where values are compared with what the system reports, with
 * a plausible range or with an earlier collection. These live tests need a Linux-style /proc.
 */
#include "internal/platform/metrics/process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include "tests/support/status.h"

using testsupport::IsOk;

namespace {

using namespace platform::metrics;

// A real line of /proc/<pid>/stat with the fields the metrics read marked:
// utime 1234 (14), stime 56 (15), starttime 48850 (22), rss 415 (24).
constexpr std::string_view kStatLine =
    "15140 (cat) R 15138 15138 11372 0 -1 4194304 101 0 0 0 1234 56 0 0 20 0 1 0 48850 3133440 415 "
    "18446744073709551615 94876488413184 94876488433065 140724358198272 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";

TEST(ParseProcStat, ReadsTheFieldsAfterTheCommandName) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Starts at the closing parenthesis, so a case can put its own pid and command name in front and
  // keep the remaining fields. In the case named a) 1 2 (b the fields must be counted from the
  // last parenthesis; counting from the first would shift them.
  const std::string tail = std::string(kStatLine.substr(kStatLine.find(')')));
  const Case cases[] = {
      {"plain", std::string(kStatLine)},
      // The command name is the process's to choose: spaces, parentheses
      // and digits in it must not shift the fields.
      {"name with spaces and parens", "15140 (a) 1 2 (b" + tail},
      {"empty name", "15140 (" + tail},
      {"no trailing line feed", std::string(kStatLine.substr(0, kStatLine.size() - 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stat = ParseProcStat(c.text);
    ASSERT_TRUE(IsOk(stat));
    EXPECT_EQ(stat->utime_ticks, 1234u);
    EXPECT_EQ(stat->stime_ticks, 56u);
    EXPECT_EQ(stat->start_ticks, 48850u);
    EXPECT_EQ(stat->rss_pages, 415);
  }
}

TEST(ParseProcStat, RefusesWhatItCannotRead) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  // Fields are counted from 1, with the pid as 1 and the name as 2. The line cut after stime ends
  // at field 15, and the one cut before rss at 23, one short of field 24. The -1 in field 8 is
  // accepted, while a negative field 22 is refused.
  const Case cases[] = {
      {"no parentheses", "15140 cat R 1 2 3", "no command name in parentheses"},
      {"empty", "", "no command name in parentheses"},
      {"cut after stime", "1 (x) R 0 0 0 0 -1 0 0 0 0 0 7 8", "only 15 fields"},
      {"cut before rss", "1 (x) R 0 0 0 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 9 10", "only 23 fields"},
      {"word for utime", "1 (x) R 0 0 0 0 -1 0 0 0 0 0 lots 8 0 0 20 0 1 0 9 10 11", "bad field 14: lots"},
      {"negative starttime", "1 (x) R 0 0 0 0 -1 0 0 0 0 0 7 8 0 0 20 0 1 0 -9 10 11", "bad field 22: -9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto stat = ParseProcStat(c.text);
    ASSERT_FALSE(stat.has_value());
    EXPECT_EQ(stat.error().text, c.error);
  }
}

// The key has to start its line, so xbtime does not match, and the last line may lack its line
// feed.
TEST(ParseBootTime, FindsTheBtimeLine) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nctxt 9\nbtime 1797328005\nprocesses 7\n").value(), 1797328005);
  EXPECT_EQ(ParseBootTime("btime 12").value(), 12);
  EXPECT_EQ(ParseBootTime("cpu 1\nprocesses 7\n").error().text, "no btime line");
  EXPECT_EQ(ParseBootTime("xbtime 5\n").error().text, "no btime line");
  EXPECT_EQ(ParseBootTime("btime soon\n").error().text, "bad btime line");
}

// Collects afresh on each call and flattens the result to one value per family, read from the
// counter or the gauge according to the family's type. A family without a sample makes at(0)
// throw, which fails the calling test.
std::map<std::string, double> Collected() {
  std::map<std::string, double> out;
  for (const auto& family : ProcessCollector().Collect()) {
    EXPECT_EQ(family.metric.size(), 1u) << family.name;
    const auto& m = family.metric.at(0);
    out[family.name] = family.type == ::prometheus::MetricType::Counter ? m.counter.value : m.gauge.value;
  }
  return out;
}

TEST(ProcessCollector, ReportsThisProcess) {
  const auto values = Collected();
  ASSERT_EQ(values.size(), 5u);
  EXPECT_GE(values.at("process_cpu_seconds_total"), 0);
  EXPECT_GT(values.at("process_resident_memory_bytes"), 1 << 20);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // The metric is the soft limit, the one that is actually enforced, not the hard limit.
  EXPECT_EQ(values.at("process_max_fds"), static_cast<double>(limit.rlim_cur));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // This test program started a moment ago; the start time has a resolution
  // of one clock tick.
  EXPECT_LE(values.at("process_start_time_seconds"), now + 1);
  // Ten minutes leaves room for a slow run, yet still catches a start time that is really the boot
  // time of a longer-running machine or a tick count left unconverted.
  EXPECT_GT(values.at("process_start_time_seconds"), now - 600);
}

TEST(ProcessCollector, CountsOpenDescriptorsExactly) {
  // Only differences are compared, so descriptors the test runner already holds cancel out.
  const double before = Collected().at("process_open_fds");
  const int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_EQ(Collected().at("process_open_fds"), before + 2);
  close(a);
  close(b);
  EXPECT_EQ(Collected().at("process_open_fds"), before);
}

}  // namespace

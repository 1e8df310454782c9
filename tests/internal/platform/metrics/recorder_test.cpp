/*
 * Tests the Recorder through the text page it produces: entries and origins are registered, runs
 * and answers are reported through the pointers that registration returned, and the result is read
 * back from Exposition. Samples turns a page into a map and Value looks up one series, so numbers
 * are compared as written text, and a missing series differs from one at zero. Series are matched
 * by their full label text, which makes label order and escaping part of what is checked.
 * Registration comes first, because the run and answer calls need its pointers. The concurrent
 * test relies on this too, registering everything before its threads start.
 */
#include "internal/platform/metrics/recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform::metrics;
using platform::cron::RunResult;
// The kinds of job, as the service names them.
constexpr JobKind kLinks = 0;
// A kind is an index into the label list handed to the Recorder, so these two values must agree
// with the order links, callStats used in the constructors below.
constexpr JobKind kCallStats = 1;

// The samples of an exposition text, by series text (name and labels as
// written) to value text. Comments are left out.
std::map<std::string, std::string> Samples(const std::string& text) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line feed runs to the end of the text; pos then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line[0] == '#') continue;
    // The last space separates the value, since label values such as a quoted name may contain
    // spaces themselves.
    const size_t space = line.rfind(' ');
    EXPECT_NE(space, std::string::npos) << line;
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// The value of `series` in `r`'s exposition, or "absent".
std::string Value(const Recorder& r, const std::string& series) {
  const auto samples = Samples(r.Exposition());
  const auto it = samples.find(series);
  return it == samples.end() ? "absent" : it->second;
}

TEST(Recorder, FreshRecorderShowsBuildInfoAndEveryFixedSeriesAtZero) {
  const Recorder r("1.4.0", {"links", "callStats"});
  const auto samples = Samples(r.Exposition());
  // These series depend only on the version and the kinds, so they must exist before anything is
  // registered. The list is not the whole page: the process metrics are checked by name alone
  // because their values vary.
  const std::map<std::string, std::string> want = {
      {R"(prom2kivo_build_info{version="1.4.0"})", "1"},
      {R"(prom2kivo_entries{kind="links",state="scheduled"})", "0"},
      {R"(prom2kivo_entries{kind="links",state="rejected"})", "0"},
      {R"(prom2kivo_entries{kind="links",state="never"})", "0"},
      {R"(prom2kivo_entries{kind="callStats",state="scheduled"})", "0"},
      {R"(prom2kivo_entries{kind="callStats",state="rejected"})", "0"},
      {R"(prom2kivo_entries{kind="callStats",state="never"})", "0"},
      {R"(prom2kivo_runs_in_flight{kind="links"})", "0"},
      {R"(prom2kivo_runs_in_flight{kind="callStats"})", "0"},
      {R"(prom2kivo_run_duration_seconds_count{kind="links"})", "0"},
      {R"(prom2kivo_run_duration_seconds_count{kind="callStats"})", "0"},
      {R"(prom2kivo_schedule_lag_seconds_count)", "0"},
  };
  for (const auto& [series, value] : want) {
    SCOPED_TRACE(series);
    // Stops here on a missing series, because at() would throw below.
    ASSERT_TRUE(samples.contains(series));
    EXPECT_EQ(samples.at(series), value);
  }
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                           "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_TRUE(samples.contains(name)) << name;
  }
  // No entry yet, no answer yet: no per-entry or per-code series.
  for (const auto& [series, value] : samples) {
    EXPECT_FALSE(series.starts_with("prom2kivo_runs_total")) << series;
    EXPECT_FALSE(series.starts_with("prom2kivo_queries_total")) << series;
    EXPECT_FALSE(series.starts_with("prom2kivo_deliveries_total")) << series;
  }
}

TEST(Recorder, ExpositionDeclaresEachFamilyType) {
  Recorder r("x", {"links", "callStats"});
  // A family shows once it has a series.
  r.AddEntry(kLinks, "0", "a", EntryState::kScheduled);
  // The query and delivery families need an origin and at least one answer before they have
  // anything to show.
  Recorder::OriginSeries* prom = r.AddOrigin("http://127.0.0.1:9090");
  r.QueryAnswered(prom, 200, 0.01);
  r.DeliveryAnswered(prom, kLinks, 200, 0.01);
  const std::string text = r.Exposition();
  // The line feed belongs to the match, so the type must be the last word on its line.
  for (const char* line : {"# TYPE prom2kivo_build_info gauge\n", "# TYPE prom2kivo_entries gauge\n",
                           "# TYPE prom2kivo_runs_total counter\n",
                           "# TYPE prom2kivo_last_success_timestamp_seconds gauge\n",
                           "# TYPE prom2kivo_runs_in_flight gauge\n",
                           "# TYPE prom2kivo_run_duration_seconds histogram\n",
                           "# TYPE prom2kivo_schedule_lag_seconds histogram\n",
                           "# TYPE prom2kivo_queries_total counter\n", "# TYPE prom2kivo_deliveries_total counter\n",
                           "# TYPE prom2kivo_query_duration_seconds histogram\n",
                           "# TYPE prom2kivo_delivery_duration_seconds histogram\n",
                           "# TYPE process_cpu_seconds_total counter\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

// The name label holds whatever the configuration gave: the text format
// escapes backslash, quote and line feed; bytes that are not UTF-8 would
// make a scraper refuse the whole page, so they become U+FFFD.
TEST(Recorder, NameLabelIsEscapedAndMadeUtf8) {
  struct Case {
    const char* name;
    std::string given;
    std::string written;
  };
  // In the stray bytes case the literal is split in two because b is a hex digit and would be read
  // as part of the escape \xff. The explicit length 4 counts a, \xff, b and \xc3; the two bad
  // bytes each become a replacement character of three bytes.
  const Case cases[] = {
      {"plain", "trunk-a", "trunk-a"},
      {"quote", "say \"hi\"", R"(say \"hi\")"},
      {"backslash", R"(C:\path\)", R"(C:\\path\\)"},
      {"line feed", "two\nlines", R"(two\nlines)"},
      {"all three", "\"\\\n", R"(\"\\\n)"},
      {"tab and CR kept", "a\tb\rc", "a\tb\rc"},
      {"UTF-8 kept", "Zürich→東京", "Zürich→東京"},
      {"stray bytes", std::string("a\xff" "b\xc3", 4), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"empty", "", ""},
  };
  Recorder r("x", {"links", "callStats"});
  // The index serves as the entry label, so all cases can share one Recorder without their series
  // colliding.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_NE(r.AddEntry(kCallStats, std::to_string(i), c.given, EntryState::kScheduled), nullptr);
    const std::string labels = "entry=\"" + std::to_string(i) + "\",kind=\"callStats\",name=\"" + c.written + "\"";
    // The name is checked in a gauge and in a counter, as both carry it.
    EXPECT_EQ(Value(r, "prom2kivo_last_success_timestamp_seconds{" + labels + "}"), "0");
    EXPECT_EQ(Value(r, "prom2kivo_runs_total{" + labels + ",result=\"failure\"}"), "0");
  }
}

TEST(Recorder, VersionLabelIsEscapedToo) {
  EXPECT_EQ(Value(Recorder("1.0\"\n", {"links", "callStats"}), R"(prom2kivo_build_info{version="1.0\"\n"})"), "1");
}

// The entry numbers start again at 0 for the second kind; the kind label keeps the series apart.
// Rejected and never entries are counted by state, but AddEntry returns null for them.
TEST(Recorder, EntriesAreCountedByKindAndState) {
  Recorder r("x", {"links", "callStats"});
  EXPECT_NE(r.AddEntry(kLinks, "0", "a", EntryState::kScheduled), nullptr);
  EXPECT_NE(r.AddEntry(kLinks, "1", "b", EntryState::kScheduled), nullptr);
  // Entries that never run get no series of their own.
  EXPECT_EQ(r.AddEntry(kLinks, "2", "c", EntryState::kRejected), nullptr);
  EXPECT_EQ(r.AddEntry(kCallStats, "0", "d", EntryState::kNever), nullptr);
  EXPECT_EQ(r.AddEntry(kCallStats, "1", "e", EntryState::kRejected), nullptr);

  EXPECT_EQ(Value(r, R"(prom2kivo_entries{kind="links",state="scheduled"})"), "2");
  EXPECT_EQ(Value(r, R"(prom2kivo_entries{kind="links",state="rejected"})"), "1");
  EXPECT_EQ(Value(r, R"(prom2kivo_entries{kind="links",state="never"})"), "0");
  EXPECT_EQ(Value(r, R"(prom2kivo_entries{kind="callStats",state="scheduled"})"), "0");
  EXPECT_EQ(Value(r, R"(prom2kivo_entries{kind="callStats",state="rejected"})"), "1");
  EXPECT_EQ(Value(r, R"(prom2kivo_entries{kind="callStats",state="never"})"), "1");
  // The rejected entry must not show even a zero, unlike a scheduled entry that has not run yet.
  EXPECT_EQ(Value(r, R"(prom2kivo_runs_total{entry="2",kind="links",name="c",result="success"})"), "absent");
}

// A reload takes entries out: a removed entry's series leave the page at
// once, though a run still in progress may count in it to its end; a kept
// entry's counts carry on under its own label.
TEST(Recorder, RemovedEntriesLeaveThePageAndKeptOnesKeepTheirCounts) {
  Recorder r("x", {"links", "callStats"});
  Entry* gone = r.AddEntry(kLinks, "0", "a", EntryState::kScheduled);
  Entry* kept = r.AddEntry(kLinks, "1", "b", EntryState::kScheduled);
  r.AddEntry(kCallStats, "0", "c", EntryState::kRejected);
  RunStarted(kept, 0);
  RunEnded(kept, RunResult::kSuccess, 0.1, 1000);
  // Has to be taken before the removal: it keeps the Entry alive, so that the RunEnded below still
  // has something to write to.
  const std::shared_ptr<Entry> held = gone->shared_from_this();  // a run in progress
  RunStarted(gone, 0);

  r.RemoveEntry(kLinks, EntryState::kScheduled, gone);
  // A rejected entry has no Entry object, so null is passed and only the count for its kind and
  // state goes down, here from 1 to 0.
  r.RemoveEntry(kCallStats, EntryState::kRejected, nullptr);
  RunEnded(gone, RunResult::kSuccess, 0.1, 2000);  // counts in nothing shown

  const auto samples = Samples(r.Exposition());
  // The in-flight count belongs to the kind, not to the entry, so the removed entry's run must
  // still be taken off it when it ends. Two runs started and two ended, which gives 0.
  const std::map<std::string, std::string> want = {
      {R"(prom2kivo_entries{kind="links",state="scheduled"})", "1"},
      {R"(prom2kivo_entries{kind="callStats",state="rejected"})", "0"},
      {R"(prom2kivo_runs_total{entry="1",kind="links",name="b",result="success"})", "1"},
      {R"(prom2kivo_last_success_timestamp_seconds{entry="1",kind="links",name="b"})", "1000"},
      {R"(prom2kivo_runs_in_flight{kind="links"})", "0"},
  };
  for (const auto& [series, value] : want) {
    const auto it = samples.find(series);
    EXPECT_TRUE(it != samples.end() && it->second == value) << series;
  }
  for (const auto& [series, value] : samples) {
    EXPECT_EQ(series.find("name=\"a\""), std::string::npos) << series;
    // Entry 0 was the removed link and also the rejected callStats entry, so no series at all may
    // carry that number now.
    EXPECT_EQ(series.find("entry=\"0\""), std::string::npos) << series;
  }
}

// 1 and the start's time after the start; a failed reload sets 0 and
// leaves the time; a good one sets both again. Each reload is counted.
TEST(Recorder, ConfigurationReloadSeries) {
  Recorder r("x", {"links", "callStats"});
  // The order is: last outcome, time of the last success, successful reloads, failed reloads.
  const auto series = [&r] {
    return std::vector<std::string>{
        Value(r, "prom2kivo_config_last_reload_successful"),
        Value(r, "prom2kivo_config_last_reload_success_timestamp_seconds"),
        Value(r, R"(prom2kivo_config_reloads_total{result="success"})"),
        Value(r, R"(prom2kivo_config_reloads_total{result="failure"})")};
  };
  // The first load sets the outcome and the time but is not a reload, so both counters stay at 0.
  r.ConfigLoaded(1000);
  EXPECT_EQ(series(), (std::vector<std::string>{"1", "1000", "0", "0"}));
  r.ConfigReloaded(false, 1100);
  EXPECT_EQ(series(), (std::vector<std::string>{"0", "1000", "0", "1"}));
  r.ConfigReloaded(true, 1200);
  EXPECT_EQ(series(), (std::vector<std::string>{"1", "1200", "1", "1"}));
}

// The pools' slot waits, read at each scrape: the gauge follows the pool,
// the counter only grows.
TEST(Recorder, SlotWaitsAreReadAtEachScrape) {
  Recorder r("x", {"links", "callStats"});
  double waiting = 0, waited = 0;
  // The callback holds the two variables by reference, so the test changes what the next scrape
  // sees simply by assigning to them. The Recorder and both variables must outlive the last
  // scrape.
  r.OnScrape([&] { r.SlotWaits("deliveries", waiting, waited); });
  const auto series = [&r] {
    return std::vector<std::string>{Value(r, R"(prom2kivo_requests_waiting_for_slot{pool="deliveries"})"),
                                    Value(r, R"(prom2kivo_slot_waits_total{pool="deliveries"})")};
  };
  EXPECT_EQ(series(), (std::vector<std::string>{"0", "0"}));
  waiting = 3;
  waited = 5;
  // The waited figure is a running total, not an increment. Reading the two series takes two
  // scrapes, and adding 5 at each would show 10 in the second.
  EXPECT_EQ(series(), (std::vector<std::string>{"3", "5"}));
  waiting = 0;
  waited = 7;
  EXPECT_EQ(series(), (std::vector<std::string>{"0", "7"}));
}

// Gives each test a new Recorder with one scheduled links entry, numbered 3 and named trunk-a, so
// counts start from zero and no test sees another's runs.
class RunsTest : public testing::Test {
 protected:
  // The run count of the fixture's entry for one result label, such as success or skipped.
  std::string Runs(const std::string& result) const {
    return Value(r_, R"(prom2kivo_runs_total{entry="3",kind="links",name="trunk-a",result=")" + result + "\"}");
  }
  // For families labelled by kind alone; the figure covers all links entries, not just the
  // fixture's.
  std::string Links(const std::string& family) const { return Value(r_, family + R"({kind="links"})"); }

  // Must be declared before e_, whose initializer calls AddEntry on it; members are initialized in
  // declaration order.
  Recorder r_{"x", {"links", "callStats"}};
  Entry* e_ = r_.AddEntry(kLinks, "3", "trunk-a", EntryState::kScheduled);
};

// A counter that first appears at 1 hides its first increase from a Prometheus rate, so every
// result is on the page from registration.
TEST_F(RunsTest, EveryResultStartsAtZero) {
  for (const char* result : {"success", "failure", "fault", "skipped", "stopped"}) {
    EXPECT_EQ(Runs(result), "0") << result;
  }
  EXPECT_EQ(Value(r_, R"(prom2kivo_last_success_timestamp_seconds{entry="3",kind="links",name="trunk-a"})"), "0");
}

TEST_F(RunsTest, RunsAreCountedByResultAndTracked) {
  // The second argument is the lag behind the due time in seconds. The values 0.002, 0.2 and 3 are
  // picked to land in different buckets of the lag histogram.
  RunStarted(e_, 0.002);
  RunStarted(e_, 0.2);
  RunStarted(e_, 3);
  EXPECT_EQ(Links("prom2kivo_runs_in_flight"), "3");
  RunEnded(e_, RunResult::kSuccess, 0.02, 1718000000.5);
  RunEnded(e_, RunResult::kFailure, 0.7, 1718000001);
  // Three runs started and two have ended, whatever their result, so one is left.
  EXPECT_EQ(Links("prom2kivo_runs_in_flight"), "1");
  RunEnded(e_, RunResult::kFault, 12, 1718000002);
  RunSkipped(e_);
  RunSkipped(e_);

  EXPECT_EQ(Runs("success"), "1");
  EXPECT_EQ(Runs("failure"), "1");
  EXPECT_EQ(Runs("fault"), "1");
  EXPECT_EQ(Runs("skipped"), "2");
  EXPECT_EQ(Links("prom2kivo_runs_in_flight"), "0");
  // Only a success moves the last success time.
  EXPECT_EQ(Value(r_, R"(prom2kivo_last_success_timestamp_seconds{entry="3",kind="links",name="trunk-a"})"),
            "1718000000.5");
  // Skipped runs never started: they have no duration.
  EXPECT_EQ(Links("prom2kivo_run_duration_seconds_count"), "3");
  // 0.02 + 0.7 + 12 = 12.72.
  EXPECT_EQ(Links("prom2kivo_run_duration_seconds_sum"), "12.72");
  // Buckets are cumulative: each counts the runs that took at most le seconds. 0.02 falls under
  // 0.025, 0.7 joins it under 1, nothing new arrives by 10, and 12 is first counted under 30.
  EXPECT_EQ(Value(r_, R"(prom2kivo_run_duration_seconds_bucket{kind="links",le="0.025"})"), "1");
  EXPECT_EQ(Value(r_, R"(prom2kivo_run_duration_seconds_bucket{kind="links",le="1"})"), "2");
  EXPECT_EQ(Value(r_, R"(prom2kivo_run_duration_seconds_bucket{kind="links",le="10"})"), "2");
  EXPECT_EQ(Value(r_, R"(prom2kivo_run_duration_seconds_bucket{kind="links",le="30"})"), "3");
  EXPECT_EQ(Value(r_, "prom2kivo_schedule_lag_seconds_count"), "3");
  // The lags climb the same way: 0.002 is within 0.0025, 0.2 within 0.25 and 3 within 5.
  EXPECT_EQ(Value(r_, R"(prom2kivo_schedule_lag_seconds_bucket{le="0.0025"})"), "1");
  EXPECT_EQ(Value(r_, R"(prom2kivo_schedule_lag_seconds_bucket{le="0.25"})"), "2");
  EXPECT_EQ(Value(r_, R"(prom2kivo_schedule_lag_seconds_bucket{le="5"})"), "3");
  // The other kind is untouched.
  EXPECT_EQ(Value(r_, R"(prom2kivo_run_duration_seconds_count{kind="callStats"})"), "0");
}

TEST_F(RunsTest, LaterSuccessReplacesTheLastSuccessTime) {
  // The quarter second in the later time shows that fractions survive into the page and are not
  // rounded to whole seconds.
  for (double t : {1718000000.0, 1718000060.25}) {
    RunStarted(e_, 0);
    RunEnded(e_, RunResult::kSuccess, 0.1, t);
  }
  EXPECT_EQ(Value(r_, R"(prom2kivo_last_success_timestamp_seconds{entry="3",kind="links",name="trunk-a"})"),
            "1718000060.25");
}

// A clock step can make a start look earlier than its due time, or an end
// earlier than its start; neither may make a histogram sum go down.
TEST_F(RunsTest, NegativeTimesCountAsZero) {
  // The lag of -0.5 is still one observation: it lands in the smallest bucket checked, and the sum
  // stays at 0 instead of falling to -0.5.
  RunStarted(e_, -0.5);
  RunEnded(e_, RunResult::kFailure, -1, 0);
  EXPECT_EQ(Value(r_, "prom2kivo_schedule_lag_seconds_sum"), "0");
  EXPECT_EQ(Value(r_, R"(prom2kivo_schedule_lag_seconds_bucket{le="0.001"})"), "1");
  EXPECT_EQ(Links("prom2kivo_run_duration_seconds_sum"), "0");
}

// The interval starts from the entry's first two due times (0 when only
// one is known) and follows each run's due time to the next.
TEST_F(RunsTest, IntervalIsSetAtRegistrationAndAtEachRunStart) {
  const std::string series = R"(prom2kivo_entry_interval_seconds{entry="4",kind="links",name="weekday"})";
  // One day is 86400 seconds. This entry is a second one beside the fixture's, which was
  // registered without an interval and therefore shows 0.
  Entry* weekday = r_.AddEntry(kLinks, "4", "weekday", EntryState::kScheduled, 86400.0);
  EXPECT_EQ(Value(r_, series), "86400");
  EXPECT_EQ(Value(r_, R"(prom2kivo_entry_interval_seconds{entry="3",kind="links",name="trunk-a"})"), "0");
  // From Friday to Monday is three days, 3 * 86400 = 259200 seconds.
  RunStarted(weekday, 0, 259200.0);  // Friday's run: next on Monday
  EXPECT_EQ(Value(r_, series), "259200");
  RunStarted(weekday, 0, std::nullopt);  // no next due time: left as it was
  EXPECT_EQ(Value(r_, series), "259200");
  EXPECT_NE(r_.Exposition().find("# TYPE prom2kivo_entry_interval_seconds gauge\n"), std::string::npos);
}

// An entry's runs in flight and the age of its oldest, counted to the
// Recorder's clock at the scrape. Runs end in any order: a hung run stays
// the oldest while later ones come and go.
TEST(Recorder, EachEntryShowsItsRunsInFlightAndTheAgeOfTheOldest) {
  using std::chrono::seconds;
  const std::chrono::steady_clock::time_point t0{seconds(1000)};
  std::chrono::steady_clock::time_point now = t0;
  // The Recorder gets its clock as a function reading now, so the test sets the scrape time by
  // assignment and no real time has to pass.
  Recorder r("x", {"links", "callStats"}, [&now] { return now; });
  Entry* hung = r.AddEntry(kLinks, "0", "hung", EntryState::kScheduled);
  ASSERT_NE(r.AddEntry(kCallStats, "2", "idle", EntryState::kScheduled), nullptr);
  // Joins the two figures into one string, the count first and then the age in seconds, to match a
  // step's want text.
  const auto flying = [&r](const std::string& labels) {
    return Value(r, "prom2kivo_entry_runs_in_flight{" + labels + "}") + " " +
           Value(r, "prom2kivo_entry_oldest_run_in_flight_seconds{" + labels + "}");
  };
  const std::string h = R"(entry="0",kind="links",name="hung")";
  const std::string i = R"(entry="2",kind="callStats",name="idle")";
  EXPECT_EQ(flying(h), "0 0");

  struct Step {
    const char* what;
    int at;            // seconds after t0
    bool begins;       // else the run that began at `at` ends
    int scrape_at;     // seconds after t0
    const char* want;  // runs in flight and age of the oldest
  };
  // A run is known by the time it began. Once the run from 10 has ended, the one from 0 is still
  // the oldest, so at 30 the age is 30. When that one ends too, the run from 20 takes its place,
  // and at 70 the age is 70 - 20 = 50. Ending a run that began at 99 matches nothing and leaves
  // both figures alone.
  constexpr Step kSteps[] = {
      {"the first run begins", 0, true, 5, "1 5"},
      {"a second one", 10, true, 12, "2 12"},
      {"a third one", 20, true, 25, "3 25"},
      {"the second ends first", 10, false, 30, "2 30"},
      {"the first ends: the third is the oldest", 0, false, 70, "1 50"},
      {"a run that was never begun ends", 99, false, 70, "1 50"},
      {"the last ends", 20, false, 80, "0 0"},
      {"one begins again", 90, true, 91, "1 1"},
  };
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.what);
    // Both calls take the begin time, because that is how an end finds its run.
    if (s.begins) FlightBegan(hung, t0 + seconds(s.at));
    else FlightEnded(hung, t0 + seconds(s.at));
    now = t0 + seconds(s.scrape_at);
    EXPECT_EQ(flying(h), s.want);
    // The idle entry must stay at zero throughout, which shows the figures are kept per entry.
    EXPECT_EQ(flying(i), "0 0");
  }
  EXPECT_NE(r.Exposition().find("# TYPE prom2kivo_entry_oldest_run_in_flight_seconds gauge\n"),
            std::string::npos);
  FlightBegan(nullptr, t0);  // no Recorder: nothing happens
  FlightEnded(nullptr, t0);
}

// The kinds are the caller's: their label values as given, and a kind
// outside the list is neither counted nor given series.
TEST(Recorder, KindsAreTheCallersLabels) {
  Recorder r("x", {"alpha"});
  EXPECT_EQ(Value(r, R"(prom2kivo_entries{kind="alpha",state="scheduled"})"), "0");
  EXPECT_EQ(Value(r, R"(prom2kivo_runs_in_flight{kind="alpha"})"), "0");
  EXPECT_NE(r.AddEntry(0, "0", "a", EntryState::kScheduled), nullptr);
  // With a single label in the list, 1 is already outside it, so AddEntry returns null although
  // the state is scheduled.
  EXPECT_EQ(r.AddEntry(1, "0", "b", EntryState::kScheduled), nullptr);
  Recorder::OriginSeries* origin = r.AddOrigin("http://noc:80");
  r.DeliveryAnswered(origin, 0, 200, 0.1);
  r.DeliveryAnswered(origin, 1, 200, 0.1);
  EXPECT_EQ(Value(r, R"(prom2kivo_entries{kind="alpha",state="scheduled"})"), "1");
  EXPECT_EQ(Value(r, R"(prom2kivo_deliveries_total{code="200",kind="alpha",origin="http://noc:80"})"), "1");
  // The answer for the unknown kind is left out of the timing as well, although this histogram has
  // no kind label; otherwise the count would be 2.
  EXPECT_EQ(Value(r, R"(prom2kivo_delivery_duration_seconds_count{origin="http://noc:80"})"), "1");
  EXPECT_EQ(Value(r, R"(prom2kivo_runs_total{entry="0",kind="alpha",name="a",result="success"})"), "0");
  for (const auto& [series, value] : Samples(r.Exposition())) {
    EXPECT_EQ(series.find("name=\"b\""), std::string::npos) << series;
  }
}

// AddEntry returns null for entries that never run, so these calls must accept that pointer
// without the caller checking it.
TEST(Recorder, NullEntryIsIgnored) {
  RunStarted(nullptr, 1);
  RunEnded(nullptr, RunResult::kSuccess, 1, 1);
  RunSkipped(nullptr);
}

// Answers are counted by origin and code, and timed by origin; each
// origin's series are made once, however often it is added.
TEST(Recorder, AnswersAreCountedByOriginAndCode) {
  Recorder r("x", {"links", "callStats"});
  Recorder::OriginSeries* prom = r.AddOrigin("http://127.0.0.1:9090");
  Recorder::OriginSeries* noc = r.AddOrigin("https://noc.example:443");
  // Adding a known origin again returns the same pointer, so callers using one origin count in the
  // same series.
  EXPECT_EQ(r.AddOrigin("http://127.0.0.1:9090"), prom);
  struct Step {
    int status;
    int times;
  };
  // Negative statuses share the code error, 2 + 1 = 3 here, while 0, 999 and 1234 are written as
  // they come. Together the steps make 3 + 1 + 2 + 1 + 1 + 1 + 2 = 11 answers, the count the query
  // histogram must show.
  for (const Step s : {Step{200, 3}, Step{503, 1}, Step{-1, 2}, Step{-7, 1}, Step{0, 1}, Step{999, 1},
                       Step{1234, 2}}) {
    for (int i = 0; i < s.times; ++i) r.QueryAnswered(prom, s.status, 0.02);
  }
  r.DeliveryAnswered(noc, kLinks, 200, 0.3);
  r.DeliveryAnswered(noc, kLinks, -1, -1);  // a clock step: counts as 0
  r.DeliveryAnswered(noc, kCallStats, 200, 0.3);
  r.DeliveryAnswered(noc, kCallStats, 200, 0.3);
  // Seven seconds lies between the buckets for 5 and 10, so the first stays at 0 and the second
  // reads 1.
  r.DeliveryAnswered(prom, kCallStats, 401, 7);
  // Had this one-second answer been timed, the bucket for 5 would read 1 instead of 0.
  r.DeliveryAnswered(prom, 2, 200, 1);  // no such kind

  // The delivery sum for the second origin is 0.3 + 0 + 0.3 + 0.3 in double arithmetic, printed
  // with all its digits as 0.8999999999999999. Its count is 4, because the negative duration is
  // still an observation.
  const struct {
    const char* series;
    const char* value;
  } want[] = {
      {R"(prom2kivo_queries_total{code="200",origin="http://127.0.0.1:9090"})", "3"},
      {R"(prom2kivo_queries_total{code="503",origin="http://127.0.0.1:9090"})", "1"},
      {R"(prom2kivo_queries_total{code="error",origin="http://127.0.0.1:9090"})", "3"},
      {R"(prom2kivo_queries_total{code="0",origin="http://127.0.0.1:9090"})", "1"},
      {R"(prom2kivo_queries_total{code="999",origin="http://127.0.0.1:9090"})", "1"},
      {R"(prom2kivo_queries_total{code="1234",origin="http://127.0.0.1:9090"})", "2"},
      {R"(prom2kivo_queries_total{code="404",origin="http://127.0.0.1:9090"})", "absent"},
      {R"(prom2kivo_queries_total{code="200",origin="https://noc.example:443"})", "absent"},
      {R"(prom2kivo_deliveries_total{code="200",kind="links",origin="https://noc.example:443"})", "1"},
      {R"(prom2kivo_deliveries_total{code="error",kind="links",origin="https://noc.example:443"})", "1"},
      {R"(prom2kivo_deliveries_total{code="200",kind="callStats",origin="https://noc.example:443"})", "2"},
      {R"(prom2kivo_deliveries_total{code="401",kind="callStats",origin="http://127.0.0.1:9090"})", "1"},
      {R"(prom2kivo_deliveries_total{code="401",kind="links",origin="http://127.0.0.1:9090"})", "absent"},
      {R"(prom2kivo_query_duration_seconds_count{origin="http://127.0.0.1:9090"})", "11"},
      {R"(prom2kivo_query_duration_seconds_count{origin="https://noc.example:443"})", "0"},
      {R"(prom2kivo_delivery_duration_seconds_count{origin="https://noc.example:443"})", "4"},
      {R"(prom2kivo_delivery_duration_seconds_sum{origin="https://noc.example:443"})", "0.8999999999999999"},
      {R"(prom2kivo_delivery_duration_seconds_bucket{origin="http://127.0.0.1:9090",le="5"})", "0"},
      {R"(prom2kivo_delivery_duration_seconds_bucket{origin="http://127.0.0.1:9090",le="10"})", "1"},
  };
  for (const auto& w : want) EXPECT_EQ(Value(r, w.series), w.value) << w.series;
}

// Runs on several threads at once, some sharing an entry, while a scrape
// reads: every count comes out exact.
TEST(Recorder, ConcurrentRunsCountExactly) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 5000;
  Recorder r("x", {"links", "callStats"});
  Entry* shared = r.AddEntry(kCallStats, "0", "shared", EntryState::kScheduled);
  Recorder::OriginSeries* origin = r.AddOrigin("http://127.0.0.1:1");
  // Filled completely before the first thread starts and only read afterwards, so the threads need
  // no lock for it.
  std::vector<Entry*> own;
  for (int t = 0; t < kThreads; ++t) {
    own.push_back(r.AddEntry(kLinks, std::to_string(t), "own", EntryState::kScheduled));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        RunStarted(shared, 0.001);
        RunStarted(own[static_cast<size_t>(t)], 0.001);
        // kRuns is even, so the odd and even rounds give each code exactly half of the answers.
        r.QueryAnswered(origin, i % 2 ? 200 : -1, 0.001);
        r.DeliveryAnswered(origin, kCallStats, 200 + (i % 3), 0.001);
        // Every fourth round fails, 1250 of 5000 per thread, which leaves 3750 successes.
        RunEnded(shared, i % 4 ? RunResult::kSuccess : RunResult::kFailure, 0.01, 1718000000 + i);
        RunEnded(own[static_cast<size_t>(t)], RunResult::kFault, 0.01, 0);
        if (i % 10 == 0) RunSkipped(shared);
      }
    });
  }
  // These scrapes overlap the running threads, so their figures cannot be predicted; they only
  // have to produce a page. Exact counts are checked after the join.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(r.Exposition().empty());
  for (auto& t : threads) t.join();

  // A single page taken after the join serves all the checks below, so they describe the same
  // moment.
  const auto samples = Samples(r.Exposition());
  const auto at = [&](const std::string& series) {
    return samples.contains(series) ? samples.at(series) : "absent";
  };
  const int total = kThreads * kRuns;
  EXPECT_EQ(at(R"(prom2kivo_runs_total{entry="0",kind="callStats",name="shared",result="success"})"),
            std::to_string(total * 3 / 4));
  EXPECT_EQ(at(R"(prom2kivo_runs_total{entry="0",kind="callStats",name="shared",result="failure"})"),
            std::to_string(total / 4));
  // Rounds 0, 10, 20 and so on skip once, 500 per thread and 2000 in all. Skips touch neither the
  // in-flight figure nor the durations.
  EXPECT_EQ(at(R"(prom2kivo_runs_total{entry="0",kind="callStats",name="shared",result="skipped"})"),
            std::to_string(total / 10));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(at(R"(prom2kivo_runs_total{entry=")" + std::to_string(t) + R"(",kind="links",name="own",result="fault"})"),
              std::to_string(kRuns));
  }
  EXPECT_EQ(at(R"(prom2kivo_runs_in_flight{kind="links"})"), "0");
  EXPECT_EQ(at(R"(prom2kivo_runs_in_flight{kind="callStats"})"), "0");
  EXPECT_EQ(at(R"(prom2kivo_run_duration_seconds_count{kind="links"})"), std::to_string(total));
  EXPECT_EQ(at(R"(prom2kivo_run_duration_seconds_count{kind="callStats"})"), std::to_string(total));
  // Each round starts two runs, one on the shared entry and one on the thread's own, and this
  // histogram is not split by kind: 2 * 20000 = 40000.
  EXPECT_EQ(at("prom2kivo_schedule_lag_seconds_count"), std::to_string(2 * total));
  EXPECT_EQ(at(R"(prom2kivo_queries_total{code="200",origin="http://127.0.0.1:1"})"), std::to_string(total / 2));
  EXPECT_EQ(at(R"(prom2kivo_queries_total{code="error",origin="http://127.0.0.1:1"})"), std::to_string(total / 2));
  // kRuns is not a multiple of 3: codes 200, 201 and 202 split it unevenly.
  int deliveries = 0;
  for (const char* code : {"200", "201", "202"}) {
    deliveries += std::stoi(at(std::string(R"(prom2kivo_deliveries_total{code=")") + code +
                              R"(",kind="callStats",origin="http://127.0.0.1:1"})"));
  }
  EXPECT_EQ(deliveries, total);
  // Code 200 comes from the rounds divisible by 3, counting round 0. Per thread that is 5000 / 3
  // rounded up, (5000 + 2) / 3 = 1667, so four threads make 6668.
  EXPECT_EQ(at(R"(prom2kivo_deliveries_total{code="200",kind="callStats",origin="http://127.0.0.1:1"})"),
            std::to_string(kThreads * ((kRuns + 2) / 3)));
}

// The Recorder main makes: its build information, and the run calls and
// exchanges counted in it.
TEST(Recorder, BuildInfoAndWhatTheRunsCount) {
  Recorder recorder("9.9.9", {"links", "callStats"});
  const auto samples = Samples(recorder.Exposition());
  EXPECT_EQ(samples.at(R"(prom2kivo_build_info{version="9.9.9"})"), "1");

  Entry* e = recorder.AddEntry(kLinks, "41", "global", EntryState::kScheduled);
  ASSERT_NE(e, nullptr);
  RunStarted(e, 0);
  RunEnded(e, RunResult::kSuccess, 0.1, 1718000000);
  Recorder::OriginSeries* origin = recorder.AddOrigin("http://127.0.0.1:1");
  // An unusual status gets its own series when it is first answered; codes do not have to be
  // announced beforehand.
  recorder.QueryAnswered(origin, 418, 0.1);
  recorder.DeliveryAnswered(origin, kLinks, 418, 0.1);
  // The earlier map is a snapshot and does not follow the Recorder, so the page has to be read
  // again after the counting.
  const auto after = Samples(recorder.Exposition());
  EXPECT_EQ(after.at(R"(prom2kivo_runs_total{entry="41",kind="links",name="global",result="success"})"), "1");
  EXPECT_EQ(after.at(R"(prom2kivo_queries_total{code="418",origin="http://127.0.0.1:1"})"), "1");
  EXPECT_EQ(after.at(R"(prom2kivo_deliveries_total{code="418",kind="links",origin="http://127.0.0.1:1"})"), "1");
}

}  // namespace

// The JSON of the status, against a table of entry states: each entry's
// fields by the names scripts read, the counts, the filter and the paging.
#include "internal/status/json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/platform/cron/parse.h"
#include "internal/status/select.h"
#include "tests/support/zone.h"

namespace {

using namespace std::chrono_literals;
using platform::cron::RunResult;
using status::State;
using status::WallTime;

// 2027-01-15T08:00:00Z, 09:00 in Berlin
const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000 + 0));

std::shared_ptr<const status::Descriptor> Entry(std::string cron, std::size_t index,
                                                bool rejected = false, bool never = false) {
  auto d = std::make_shared<status::Descriptor>();
  d->kind = "links";
  d->index = index;
  d->line = static_cast<std::uint32_t>(3 + 9 * index);
  d->id = std::to_string(index);
  d->linkid = "link-" + std::to_string(index);
  d->source = "edge";
  d->siteuuids = {"site-" + std::to_string(index)};
  d->cron = cron;
  if (!rejected) {
    auto schedule = platform::cron::Parse(cron);
    EXPECT_TRUE(schedule.has_value()) << cron;
    if (schedule) d->schedule = *schedule;
  }
  d->never = never;
  return d;
}

// One row: how to build an entry, and what its JSON must show. The trailing fields have defaults,
// so only the rows without a next time spell out want_next.
struct Case {
  std::string name;
  std::string cron;
  bool rejected = false;
  bool never = false;
  // What the runs did, in order: 's' success, 'f' failure, 'x' fault,
  // 'k' skipped, 'r' a run still in flight since 70 s ago, 'q' one in
  // flight since 5 s ago.
  std::string runs;
  State want;
  std::string want_result;  // of last_run; "" for null
  std::string want_error;
  std::uint64_t want_in_a_row = 0;
  std::size_t want_in_flight = 0;
  bool want_next = true;
};

// Replays the letters of a row on a real slot, so that the JSON is written from what the slot
// recorded. The clock moves 10 s before each letter, which puts the first at kNow - 590 s; r and q
// ignore it and count back from kNow.
status::Listed Make(const Case& c, std::size_t index) {
  status::Listed l;
  l.entry = Entry(c.cron, index, c.rejected, c.never);
  // These entries are listed without a slot, so letters in their runs would have no effect.
  if (c.rejected || c.never) return l;
  auto slot = std::make_shared<status::RunSlot>();
  WallTime at = kNow - 600s;
  for (char r : c.runs) {
    at += 10s;
    switch (r) {
      case 'k': slot->Skipped(at); break;
      // No Ended follows, so the run stays in flight and last_run still shows the run that
      // finished before it.
      case 'r': slot->Started(kNow - 70s, 0s, 1s); break;
      case 'q': slot->Started(kNow - 5s, 0s, 1s); break;
      default: {
        slot->Started(at, 0s, 1s);
        // A letter that is neither s nor f, nor has a case above, becomes a fault, but only x
        // brings an error text. That text goes in between Started and Ended.
        const RunResult result = r == 's' ? RunResult::kSuccess
                                 : r == 'f' ? RunResult::kFailure
                                            : RunResult::kFault;
        if (r == 'f') slot->Failed("Post \"http://127.0.0.1:1/api/v1/query\": refused <&>");
        if (r == 'x') slot->Failed("cron: panic running job: not a vector");
        slot->Ended(at + 1500ms, result, 1500ms);
      }
    }
  }
  l.runs = slot;
  return l;
}

// A row's position becomes its entry's index, and the tests name rows by it: 2 to 4 as failing, 8
// and 9 as never, 1 and 5 for their times. Adding or moving a row means changing those numbers and
// the expected counts.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"never run", "* * * * * *", false, false, "", State::kWaiting, "", "", 0, 0},
      {"succeeded", "* * * * * *", false, false, "fs", State::kOk, "success", "", 0, 0},
      {"failed twice", "* * * * * *", false, false, "sff", State::kFailing, "failure",
       "Post \"http://127.0.0.1:1/api/v1/query\": refused <&>", 2, 0},
      {"faulted", "* * * * * *", false, false, "x", State::kFailing, "fault",
       "cron: panic running job: not a vector", 1, 0},
      {"skipped", "* * * * * *", false, false, "sk", State::kFailing, "skipped",
       std::string(status::kSkippedText), 1, 0},
      {"in flight 70 s", "* * * * * *", false, false, "sr", State::kStalled, "success", "", 0, 1},
      {"in flight 5 s", "* * * * * *", false, false, "sq", State::kOk, "success", "", 0, 1},
      {"first run in flight", "* * * * * *", false, false, "q", State::kWaiting, "", "", 0, 1},
      {"rejected cron", "@every 1h ", true, false, "", State::kNever, "", "", 0, 0, false},
      {"no next time", "0 0 0 30 2 *", false, true, "", State::kNever, "", "", 0, 0, false},
  };
  return cases;
}

// Lists the rows in table order under a fixed version and configuration. Without a value, leader
// is null in the JSON; false makes the view that of a standby.
status::Board::View ViewOf(const std::vector<Case>& cases, std::optional<bool> leader) {
  std::vector<status::Listed> listed;
  for (std::size_t i = 0; i < cases.size(); ++i) listed.push_back(Make(cases[i], i));
  status::Board::View view;
  view.version = "1.2.3";
  view.started = kNow - 3600s;
  view.config.file = "/etc/prom2kivo/config.yaml";
  view.config.loaded = kNow - 3600s;
  view.leader = leader;
  view.entries = std::make_shared<const std::vector<status::Listed>>(std::move(listed));
  return view;
}

class StatusJson : public testsupport::ZoneTest {
 protected:
  void SetUp() override {
    ZoneTest::SetUp();
    // The expected times are written with Berlin's winter offset, so the zone must be set before
    // any JSON is made.
    UseZone("Europe/Berlin");
  }

  // Selects and writes with the same query and the same kNow, so that states, ages and times do
  // not depend on the real clock. The returned element points into parser_, and the next call
  // overwrites it: finish with one document before parsing another.
  simdjson::dom::element Parse(const status::Board::View& view, const status::PageQuery& query) {
    const status::Selection selection = status::Select(view, query, status::Order::kFile, kNow);
    text_ = status::StatusJson(view, selection, query, kNow);
    simdjson::dom::element doc;
    EXPECT_EQ(parser_.parse(text_).get(doc), simdjson::SUCCESS) << text_;
    return doc;
  }

  status::PageQuery All() { return status::PageQuery{std::nullopt, status::kMaxJsonEntries, 0}; }

  simdjson::dom::parser parser_;
  // Kept after parsing so that a test can check the raw escapes, which the parsed strings no
  // longer show.
  std::string text_;
};

// A value that is no string, such as null, gives a marker, so the comparison fails and prints it
// instead of throwing.
std::string Text(simdjson::dom::element e) {
  std::string_view s;
  return e.get(s) == simdjson::SUCCESS ? std::string(s) : "<not a text>";
}

TEST_F(StatusJson, EachEntryByItsState) {
  const auto view = ViewOf(Cases(), std::nullopt);
  const auto doc = Parse(view, All());
  EXPECT_EQ(Text(doc["version"]), "1.2.3");
  // An hour before now, in Berlin in winter.
  EXPECT_EQ(Text(doc["started"]), "2027-01-15T08:00:00+01:00");
  EXPECT_EQ(Text(doc["config"]["file"]), "/etc/prom2kivo/config.yaml");
  EXPECT_EQ(Text(doc["config"]["reload"]["result"]), "none");
  EXPECT_TRUE(doc["config"]["reload"]["at"].is_null());
  EXPECT_TRUE(doc["leader"].is_null());
  simdjson::dom::array entries = doc["entries"].get_array();
  // Stops the test on a mismatch, because the loop looks up Cases() by position.
  ASSERT_EQ(entries.size(), Cases().size());
  std::size_t i = 0;
  for (simdjson::dom::element e : entries) {
    const Case& c = Cases()[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(e["kind"]), "links");
    EXPECT_EQ(int64_t(e["index"]), static_cast<int64_t>(i));
    EXPECT_EQ(int64_t(e["line"]), static_cast<int64_t>(3 + 9 * i));
    EXPECT_EQ(Text(e["id"]), std::to_string(i));
    EXPECT_EQ(Text(e["linkid"]), "link-" + std::to_string(i));
    EXPECT_EQ(Text(e["source"]), "edge");
    EXPECT_EQ(Text(e["siteuuids"].at(0)), "site-" + std::to_string(i));
    EXPECT_EQ(Text(e["cron"]), c.cron);
    EXPECT_EQ(Text(e["state"]), status::StateName(c.want));
    EXPECT_EQ(e["next_run"].is_null(), !c.want_next);
    if (c.want_result.empty()) {
      EXPECT_TRUE(e["last_run"].is_null());
    } else {
      EXPECT_EQ(Text(e["last_run"]["result"]), c.want_result);
      if (c.want_error.empty()) {
        EXPECT_TRUE(e["last_run"]["error"].is_null());
      } else {
        EXPECT_EQ(Text(e["last_run"]["error"]), c.want_error);
      }
      EXPECT_NE(Text(e["last_run"]["start"]).find("+01:00"), std::string::npos);
    }
    // A skipped run counts as a failure, and a success sets the count back: sk gives 1, sff gives
    // 2, fs gives 0.
    EXPECT_EQ(uint64_t(e["consecutive_failures"]), c.want_in_a_row);
    EXPECT_EQ(uint64_t(e["in_flight"]), c.want_in_flight);
    EXPECT_EQ(e["oldest_in_flight_seconds"].is_null(), c.want_in_flight == 0);
    // Later failures do not clear the last success: sff still has one, while x and q have null.
    EXPECT_EQ(e["last_success"].is_null(), c.runs.find('s') == std::string::npos);
    ++i;
  }
  // A failure's text is escaped as the log escapes it.
  EXPECT_NE(text_.find(R"(refused \u003c\u0026\u003e)"), std::string::npos);
  // The oldest run in flight, in seconds.
  EXPECT_EQ(double(doc["entries"].at(5)["oldest_in_flight_seconds"]), 70.0);
  // A next run follows the last run's due time: every second here.
  EXPECT_EQ(Text(doc["entries"].at(1)["next_run"]), "2027-01-15T09:00:01+01:00");
  // In fs the failure starts at 08:50:10 Berlin time and the success at 08:50:20. It ends 1.5 s
  // later, at 08:50:21.5, and the fraction is dropped.
  EXPECT_EQ(Text(doc["entries"].at(1)["last_success"]), "2027-01-15T08:50:21+01:00");
}

// The filter comes first, then the offset and limit on what it leaves: of the failing entries 2, 3
// and 4, offset 1 and limit 2 list 3 and 4, while matching stays 3.
TEST_F(StatusJson, CountsFiltersAndPages) {
  const auto view = ViewOf(Cases(), std::nullopt);
  struct Query {
    std::string name;
    std::optional<State> state;
    std::size_t limit, offset;
    std::vector<std::size_t> want;  // indexes listed
    std::size_t matching;
  };
  const Query queries[] = {
      {"failing only", State::kFailing, 1000, 0, {2, 3, 4}, 3},
      {"failing, paged", State::kFailing, 2, 1, {3, 4}, 3},
      {"never", State::kNever, 1000, 0, {8, 9}, 2},
      {"all, second page", std::nullopt, 4, 4, {4, 5, 6, 7}, 10},
      {"past the end", std::nullopt, 4, 40, {}, 10},
      {"none in that state", State::kStandby, 1000, 0, {}, 0},
  };
  for (const Query& q : queries) {
    SCOPED_TRACE(q.name);
    const auto doc = Parse(view, status::PageQuery{q.state, q.limit, q.offset});
    // The total and the counts cover all entries whatever the query, so they are the same for each
    // row: 2 + 3 + 1 + 2 + 2 + 0 = 10.
    EXPECT_EQ(uint64_t(doc["total"]), 10u);
    EXPECT_EQ(uint64_t(doc["matching"]), q.matching);
    EXPECT_EQ(uint64_t(doc["limit"]), q.limit);
    EXPECT_EQ(uint64_t(doc["offset"]), q.offset);
    EXPECT_EQ(uint64_t(doc["counts"]["ok"]), 2u);
    EXPECT_EQ(uint64_t(doc["counts"]["failing"]), 3u);
    EXPECT_EQ(uint64_t(doc["counts"]["stalled"]), 1u);
    EXPECT_EQ(uint64_t(doc["counts"]["waiting"]), 2u);
    EXPECT_EQ(uint64_t(doc["counts"]["never"]), 2u);
    EXPECT_EQ(uint64_t(doc["counts"]["standby"]), 0u);
    std::vector<std::size_t> listed;
    for (simdjson::dom::element e : doc["entries"].get_array()) {
      // The index is the place in the whole list, not on the page, so the second page of four
      // starts at 4.
      listed.push_back(static_cast<std::size_t>(uint64_t(e["index"])));
    }
    EXPECT_EQ(listed, q.want);
  }
}

// Standing by overrides an entry's own state: even the rows with a rejected cron or no next time
// read standby.
TEST_F(StatusJson, AStandbyShowsEveryEntryAsStandby) {
  const auto leading = Parse(ViewOf(Cases(), true), All());
  EXPECT_EQ(leading["leader"].get_bool().value(), true);
  EXPECT_EQ(uint64_t(leading["counts"]["standby"]), 0u);

  const auto doc = Parse(ViewOf(Cases(), false), All());
  EXPECT_EQ(doc["leader"].get_bool().value(), false);
  EXPECT_EQ(uint64_t(doc["counts"]["standby"]), Cases().size());
  for (simdjson::dom::element e : doc["entries"].get_array()) {
    EXPECT_EQ(Text(e["state"]), "standby");
    EXPECT_TRUE(e["next_run"].is_null());
  }
}

TEST_F(StatusJson, TheLastReload) {
  auto view = ViewOf({}, std::nullopt);
  view.config.reload = status::ReloadResult::kFailure;
  view.config.reload_at = kNow - 60s;
  view.config.reload_error = "failed to load unmarshal configuration file: yaml: line 3: \"bad\"";
  auto doc = Parse(view, All());
  EXPECT_EQ(Text(doc["config"]["reload"]["result"]), "failure");
  EXPECT_EQ(Text(doc["config"]["reload"]["at"]), "2027-01-15T08:59:00+01:00");
  EXPECT_EQ(Text(doc["config"]["reload"]["error"]), view.config.reload_error);
  EXPECT_EQ(doc["entries"].get_array().size(), 0u);

  // The error text of the failure is still in the view, so the null below shows that it is not
  // written after a success.
  view.config.reload = status::ReloadResult::kSuccess;
  doc = Parse(view, All());
  EXPECT_EQ(Text(doc["config"]["reload"]["result"]), "success");
  EXPECT_TRUE(doc["config"]["reload"]["error"].is_null());
}

}  // namespace

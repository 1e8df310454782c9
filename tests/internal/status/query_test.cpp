/*
 * Checks how a query string becomes a state filter, a limit and an offset, or else an error text.
 * One table drives a single test: each row is parsed with kMaxJsonEntries as the cap, then either
 * its error or its three values are compared. A field that is absent leaves its default, which for
 * the limit is the cap itself.
 */
#include "internal/status/query.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using status::State;

TEST(ParseQuery, Table) {
  struct Case {
    std::string name, query;
    std::optional<State> state;
    std::size_t limit, offset;
    std::string error;  // "" when it parses
  };
  // Percent codes are undone in names as well as values: st%61te=stal%6Ced reads as state=stalled,
  // and %32 as 2. A limit that is too large, even for the integer type, becomes 1000, while a
  // negative or empty one is an error.
  const Case cases[] = {
      {"empty", "", std::nullopt, 1000, 0, ""},
      {"a state", "state=failing", State::kFailing, 1000, 0, ""},
      {"every state name", "state=standby", State::kStandby, 1000, 0, ""},
      {"an empty state is every state", "state=", std::nullopt, 1000, 0, ""},
      {"paged", "limit=50&offset=100", std::nullopt, 50, 100, ""},
      {"the limit is capped", "limit=5000", std::nullopt, 1000, 0, ""},
      {"a limit past the machine's counts", "limit=99999999999999999999999", std::nullopt, 1000, 0, ""},
      {"form encoding", "st%61te=stal%6Ced&offset=%32", State::kStalled, 1000, 2, ""},
      {"other fields are passed over", "x=1&state=ok&&y", State::kOk, 1000, 0, ""},
      {"the later field wins", "state=ok&state=never", State::kNever, 1000, 0, ""},
      {"unknown state", "state=Failing", std::nullopt, 0, 0,
       "unknown state \"Failing\": want one of ok, failing, stalled, waiting, never, standby"},
      {"a hostile state is quoted", "state=%3Cscript%3E%0A", std::nullopt, 0, 0,
       "unknown state \"<script>\\n\": want one of ok, failing, stalled, waiting, never, standby"},
      {"negative limit", "limit=-1", std::nullopt, 0, 0, "bad limit \"-1\": want a count"},
      {"empty limit", "limit=", std::nullopt, 0, 0, "bad limit \"\": want a count"},
      {"offset in words", "offset=ten", std::nullopt, 0, 0, "bad offset \"ten\": want a count"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = status::ParseQuery(c.query, status::kMaxJsonEntries);
    // The zeros for limit and offset in an error row are only fillers and are not compared.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(got->state, c.state);
    EXPECT_EQ(got->limit, c.limit);
    EXPECT_EQ(got->offset, c.offset);
  }
}

}  // namespace

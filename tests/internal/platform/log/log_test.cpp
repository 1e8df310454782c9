/*
 * Checks how log lines are formatted and then how they are written. The formatting tests pass a
 * fixed instant to FormatJsonLine or FormatPlainLine after UseZone has chosen the zone, so the
 * expected text is exact to the last byte. The writer tests go through a capture file instead, and
 * because those lines carry the real time they are compared around the timestamp. The threshold
 * set by SetThreshold is shared by the writers, so a writer test sets the one it depends on first.
 * The fatal calls end the process and are therefore run as death tests.
 */
#include "internal/platform/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/process.h"
#include "tests/support/zone.h"

namespace platform::log {
namespace {

// The instants fall in May and January so that zones with daylight saving are seen at both of
// their offsets: Berlin is +02:00 at the first and +01:00 at the second.
constexpr std::time_t kMay1At0800Utc = 1714550400;  // 2024-05-01T08:00:00Z
constexpr std::time_t kJan15At1200Utc = 1705320000;  // 2024-01-15T12:00:00Z
constexpr std::time_t kMay1At0200Utc = 1714528800;  // 2024-05-01T02:00:00Z

using testsupport::ZoneTest;

using JsonLineTime = ZoneTest;

TEST_F(JsonLineTime, LocalTimeWithZoneSuffix) {
  struct Case {
    const char* zone;
    std::time_t at;
    std::string_view want;
  };
  const Case cases[] = {
      {"UTC", kMay1At0800Utc, "2024-05-01T08:00:00Z"},
      {"Europe/Berlin", kMay1At0800Utc, "2024-05-01T10:00:00+02:00"},
      {"Europe/Berlin", kJan15At1200Utc, "2024-01-15T13:00:00+01:00"},
      {"America/New_York", kJan15At1200Utc, "2024-01-15T07:00:00-05:00"},
      // West of UTC the local date is still the day before.
      {"America/New_York", kMay1At0200Utc, "2024-04-30T22:00:00-04:00"},
      {"Asia/Kolkata", kMay1At0800Utc, "2024-05-01T13:30:00+05:30"},
      {"Asia/Kathmandu", kJan15At1200Utc, "2024-01-15T17:45:00+05:45"},
      // The minutes of a negative offset carry no sign of their own.
      {"America/St_Johns", kJan15At1200Utc, "2024-01-15T08:30:00-03:30"},
  };
  for (const auto& c : cases) {
    // Berlin and New York appear twice each, so the zone alone would not tell which case failed.
    SCOPED_TRACE(std::string(c.zone) + " " + std::string(c.want));
    UseZone(c.zone);
    // The whole line is compared, so key order, the offset and the closing newline are all part of
    // the check.
    EXPECT_EQ(FormatJsonLine(Level::kInfo, "Application started", c.at),
              "{\"level\":\"info\",\"msg\":\"Application started\",\"time\":\"" +
                  std::string(c.want) + "\"}\n");
  }
}

using JsonLine = ZoneTest;

// The zone is pinned to UTC so that one literal time serves for every level.
TEST_F(JsonLine, LevelNamesAndKeyOrder) {
  UseZone("UTC");
  const std::pair<Level, std::string_view> cases[] = {
      {Level::kFatal, "fatal"}, {Level::kError, "error"},
      {Level::kWarning, "warning"}, {Level::kInfo, "info"},
      {Level::kDebug, "debug"},
  };
  for (const auto& [level, name] : cases) {
    EXPECT_EQ(FormatJsonLine(level, "m", kMay1At0800Utc),
              "{\"level\":\"" + std::string(name) +
                  "\",\"msg\":\"m\",\"time\":\"2024-05-01T08:00:00Z\"}\n");
  }
}

TEST_F(JsonLine, MessageIsEscaped) {
  UseZone("UTC");
  struct Case {
    std::string_view name, msg, want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"quote and backslash", R"(say "hi" \o/)", R"("say \"hi\" \\o/")"},
      {"line breaks and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other controls", std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"html specials", "<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9", R"("x\u2028y\u2029")"},
      {"invalid UTF-8", "bad\xff\xc3(", R"("bad\ufffd\ufffd(")"},
      {"valid UTF-8 kept", "gr\xc3\xbc\xc3\x9f", "\"gr\xc3\xbc\xc3\x9f\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatJsonLine(Level::kError, c.msg, kMay1At0800Utc),
              "{\"level\":\"error\",\"msg\":" + std::string(c.want) +
                  ",\"time\":\"2024-05-01T08:00:00Z\"}\n");
  }
}

using PlainLine = ZoneTest;

TEST_F(PlainLine, LocalDateTimeAndOneNewline) {
  struct Case {
    std::string_view name;
    const char* zone;
    std::time_t at;
    std::string_view msg, want;
  };
  const Case cases[] = {
      {"newline added", "UTC", kMay1At0800Utc, "config failed",
       "2024/05/01 08:00:00 config failed\n"},
      {"newline kept, not doubled", "UTC", kMay1At0800Utc, "config failed\n",
       "2024/05/01 08:00:00 config failed\n"},
      {"empty message", "UTC", kMay1At0800Utc, "", "2024/05/01 08:00:00 \n"},
      {"later lines carry no date", "UTC", kMay1At0800Utc, "faults:\nline 1\nline 2",
       "2024/05/01 08:00:00 faults:\nline 1\nline 2\n"},
      {"not escaped", "UTC", kMay1At0800Utc, "a \"b\" <c>", "2024/05/01 08:00:00 a \"b\" <c>\n"},
      {"local time", "Europe/Berlin", kMay1At0800Utc, "x", "2024/05/01 10:00:00 x\n"},
      {"local date west of UTC", "America/New_York", kMay1At0200Utc, "x",
       "2024/04/30 22:00:00 x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseZone(c.zone);
    EXPECT_EQ(FormatPlainLine(c.msg, c.at), c.want);
  }
}

// Sends the writers to a temporary file for one test, at the threshold in
// force until the test sets one.
class Writers : public ::testing::Test {
 protected:
  std::vector<std::string> Lines() const { return capture_.Lines(); }

 private:
  testsupport::LogCapture capture_{std::nullopt};
};

// The part of a JSON line before its time.
std::string Head(std::string_view level, std::string_view msg) {
  return "{\"level\":\"" + std::string(level) + "\",\"msg\":\"" + std::string(msg) +
         "\",\"time\":\"";
}

TEST_F(Writers, ThresholdDropsLessSevereLines) {
  struct Case {
    Level threshold;
    std::vector<std::string_view> written;
  };
  const Case cases[] = {
      {Level::kDebug, {"error", "warning", "info", "debug"}},
      {Level::kInfo, {"error", "warning", "info"}},
      {Level::kWarning, {"error", "warning"}},
      {Level::kError, {"error"}},
  };
  // The capture keeps growing across the cases, so each case looks only at what follows the lines
  // already seen: 4 after kDebug, then 4 + 3 = 7 after kInfo.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(LevelName(c.threshold)));
    SetThreshold(c.threshold);
    Error("error");
    Warning("warning");
    Info("info");
    Debug("debug");
    const std::vector<std::string> lines = Lines();
    // Must stop the test on a mismatch, since the loop below indexes lines by this count.
    ASSERT_EQ(lines.size(), seen + c.written.size());
    for (size_t i = 0; i < c.written.size(); ++i) {
      // rfind from position 0 matches only at the start of the line. Each message equals its
      // level's name, so one string serves as both arguments.
      EXPECT_EQ(lines[seen + i].rfind(Head(c.written[i], c.written[i]), 0), 0u)
          << lines[seen + i];
    }
    seen = lines.size();
  }
}

TEST_F(Writers, PlainLinesIgnoreTheThreshold) {
  SetThreshold(Level::kError);
  Plain("cron: panic running job: boom\n");
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" cron: panic running job: boom\n")) << lines[0];
}

TEST_F(Writers, LinesFromManyThreadsAreWrittenWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  // Long enough that a line split between writes would interleave.
  auto message = [](int t) { return std::string(3000, static_cast<char>('a' + t)); };
  SetThreshold(Level::kInfo);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop variable changes while the thread runs; message can be a
    // reference because the threads are joined before it goes out of scope.
    threads.emplace_back([t, &message] {
      const std::string msg = message(t);
      for (int i = 0; i < kLinesEach; ++i) {
        if (t % 2 == 0) {
          Info(msg);
        } else {
          Plain(msg);
        }
      }
    });
  }
  for (auto& th : threads) th.join();

  // Every line must be exactly one whole JSON or plain line of one thread.
  const std::regex json_tail(R"re(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)"\}\n$)re");
  const std::regex plain_head(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d $)");
  // This length also counts the ten characters that close the message and open the time, so the
  // offset lands inside the message rather than on its first letter. All 3000 letters are the
  // same, so any of them names the thread.
  const size_t json_msg_at = Head("info", "").size();
  std::map<int, int> count;
  for (const std::string& line : Lines()) {
    const bool json = line.starts_with('{');
    // A plain line's date, time and two spaces take 10 + 1 + 8 + 1 = 20 characters.
    const size_t msg_at = json ? json_msg_at : 20;
    ASSERT_GT(line.size(), msg_at) << line;
    const int t = line[msg_at] - 'a';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    const std::string msg = message(t);
    if (t % 2 == 0) {
      const std::string head = Head("info", msg);
      ASSERT_EQ(line.compare(0, head.size(), head), 0) << line.substr(0, 80);
      ASSERT_TRUE(std::regex_match(line.substr(head.size()), json_tail)) << line.substr(head.size());
    } else {
      ASSERT_FALSE(json);
      ASSERT_TRUE(std::regex_match(line.substr(0, 20), plain_head)) << line.substr(0, 80);
      ASSERT_EQ(line.substr(20), msg + "\n") << line.substr(0, 80);
    }
    ++count[t];
  }
  // A thread with no lines at all reads as 0 here and fails like any other wrong count.
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(count[t], kLinesEach) << t;
}

// EXPECT_EXIT runs the block in a child process, so neither the exit nor the changed threshold
// reaches this one. The pattern is matched against the child's stderr. googletest runs suites
// named DeathTest ahead of the others, before the test above starts its threads.
TEST(FatalDeathTest, WritesTheLineEvenAboveThresholdThenExits1) {
  EXPECT_EXIT(
      {
        SetThreshold(Level::kError);
        Fatal("-config flag is required");
      },
      ::testing::ExitedWithCode(1),
      "^\\{\"level\":\"fatal\",\"msg\":\"-config flag is required\",\"time\":\"[^\"]+\"\\}\n$");
}

TEST(FatalDeathTest, PlainFatalWritesThePlainLineThenExits1) {
  EXPECT_EXIT(PlainFatal("cannot read config"), ::testing::ExitedWithCode(1),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} cannot read config\n$");
}

}  // namespace
}  // namespace platform::log

#include "internal/entities/callStats/builder.h"

#include <gtest/gtest.h>

#include <string>

namespace callStats {
namespace {

TEST(CallStatsConditionMap, Table) {
  struct Case {
    const char* text;
    const char* word;
    const char* line;  // what goes to standard output
  };
  const Case cases[] = {
      {"0", "Critical", ""},
      {"2", "Minor", ""},
      {"4", "Normal", ""},
      {"1", "Critical", "unrecognized condition: 1\n"},
      {"3", "Critical", "unrecognized condition: 3\n"},
      {"4.5", "Critical", "unrecognized condition: 4.5\n"},
      {"4.0", "Critical", "unrecognized condition: 4.0\n"},
      {"NaN", "Critical", "unrecognized condition: NaN\n"},
      {"-0", "Critical", "unrecognized condition: -0\n"},
      {"", "Critical", "unrecognized condition: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    testing::internal::CaptureStdout();
    const std::string word = conditionMap(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    EXPECT_EQ(word, c.word);
  }
}

TEST(CallStatsKivoStatBuilder, FieldsInPlace) {
  const auto record = KivoStatBuilder("site", "12", "340", "2");
  EXPECT_EQ(record.Callstat.Siteuuid, "site");
  EXPECT_EQ(record.Callstat.Numberofactivecalls, "12");
  EXPECT_EQ(record.Callstat.Numberofcalls, "340");
  EXPECT_EQ(record.Callstat.Condition, "Minor");
}

}  // namespace
}  // namespace callStats

#include "internal/platform/text/form.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform::text {
namespace {

// A field written back as name, or name=value, to compare lists whole.
std::vector<std::string> Show(const std::vector<QueryField>& fields) {
  std::vector<std::string> out;
  for (const QueryField& f : fields) {
    out.push_back(std::string(f.name) + (f.value ? "=" + std::string(*f.value) : ""));
  }
  return out;
}

TEST(SplitQuery, FieldsInOrderStillEscaped) {
  struct Case {
    std::string_view query;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"", {}},
      {"a=1", {"a=1"}},
      {"a=1&b=2&a=3", {"a=1", "b=2", "a=3"}},
      {"&&a=1&&", {"a=1"}},  // empty pieces are skipped
      {"flag", {"flag"}},    // no '=': a name without value
      {"a=", {"a="}},        // '=' with nothing after: an empty value
      {"=v", {"=v"}},        // an empty name
      {"a=b=c", {"a=b=c"}},  // only the first '=' splits
      {"t%3Dx=%26+y", {"t%3Dx=%26+y"}},  // nothing is decoded here
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.query));
    EXPECT_EQ(Show(SplitQuery(c.query)), c.want);
  }
}

TEST(SplitQuery, NoValueDiffersFromEmptyValue) {
  const std::vector<QueryField> fields = SplitQuery("a&b=");
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].name, "a");
  EXPECT_FALSE(fields[0].value.has_value());
  EXPECT_EQ(fields[1].name, "b");
  ASSERT_TRUE(fields[1].value.has_value());
  EXPECT_EQ(*fields[1].value, "");
}

}  // namespace
}  // namespace platform::text

#include "internal/platform/engine/thread_memo.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace platform::engine {
namespace {

struct Calls {
  int made = 0;
};

// Counts the calls that made a value; "bad" fails.
Result<std::string> Make(Calls& calls, std::string_view key) {
  ++calls.made;
  if (key == "bad") return Fail("bad key");
  return std::string(key) + "!";
}

struct Tag {};
using Memo = std::string;

TEST(Memoized, KeepsValuesButNotFailures) {
  Calls calls;
  auto make = [&calls](std::string_view key) { return Make(calls, key); };
  auto memo = [&make](std::string_view key) { return Memoized<Tag, Memo>(key, make); };
  for (int i = 0; i < 3; ++i) {
    auto a = memo("a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(*a, "a!");
    EXPECT_FALSE(memo("bad").has_value());
  }
  EXPECT_EQ(calls.made, 1 + 3);  // "a" once, "bad" every time
}

struct OtherTag {};

TEST(Memoized, StaysBoundedAndKeepsWorkingPastItsBound) {
  using Tag = OtherTag;
  Calls calls;
  auto make = [&calls](std::string_view key) { return Make(calls, key); };
  auto memo = [&make](std::string_view key) { return Memoized<Tag, Memo>(key, make); };
  for (int i = 0; i < 3000; ++i) {
    auto v = memo(std::to_string(i));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(*v, std::to_string(i) + "!");
  }
  EXPECT_EQ(calls.made, 3000);
  // The newest keys are still kept.
  EXPECT_EQ(*memo("2999"), "2999!");
  EXPECT_EQ(calls.made, 3000);
}

}  // namespace
}  // namespace platform::engine

#include "internal/platform/http/idle_age.h"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

TEST(IdleAgeFor, FromTheLeastOftenUsedOrigin) {
  struct Case {
    std::string_view name;
    std::vector<OriginUse> uses;
    std::chrono::seconds want;
  };
  const Case cases[] = {
      {"no origin", {}, 90s},
      {"every second", {{"https://a:443", 1s}}, 90s},
      {"just under the default", {{"https://a:443", 75s}}, 90s},
      {"every 2 minutes", {{"https://a:443", 120s}}, 135s},
      {"every 5 minutes", {{"https://a:443", 300s}}, 315s},
      {"at the bound", {{"https://a:443", 315s}}, 330s},
      {"hourly, cut to the bound", {{"https://a:443", 3600s}}, 330s},
      {"an origin is used as often as its most frequent user",
       {{"https://a:443", 300s}, {"https://a:443", 1s}},
       90s},
      {"the least often used origin decides",
       {{"https://a:443", 1s}, {"https://b:443", 120s}, {"https://c:443", 60s}},
       135s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IdleAgeFor(c.uses), c.want);
  }
}

}  // namespace
}  // namespace platform::http

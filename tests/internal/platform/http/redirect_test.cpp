#include "internal/platform/http/redirect.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include "tests/support/status.h"

using testsupport::HasError;
using testsupport::IsOk;

namespace platform::http {
namespace {

Hop HopTo(const std::string& url, std::string method = "POST") {
  Hop hop;
  auto parsed = ParseUrl(url);
  EXPECT_TRUE(parsed) << url;
  hop.url = *parsed;
  hop.shown_url = url;
  hop.method = std::move(method);
  hop.with_body = hop.method == "POST";
  return hop;
}

TEST(NextHop, Table) {
  struct Case {
    std::string name;
    std::string from;
    long code;
    std::optional<std::string> location;
    // Expectations for the next hop; `url` empty: the answer is final.
    std::string url;
    std::string method;
    bool with_body;
    bool keep_auth;
    bool credentials;
    std::string referer;
  };
  const Case cases[] = {
      {"not a redirect", "http://a.test/x", 200, "/y", "", "", false, false, false, ""},
      {"redirect without Location", "http://a.test/x", 302, std::nullopt, "", "", false, false,
       false, ""},
      {"302 turns POST into GET", "http://a.test/x", 302, "/y", "http://a.test/y", "GET", false,
       true, true, "http://a.test/x"},
      {"303 too", "http://a.test/x", 303, "/y", "http://a.test/y", "GET", false, true, true,
       "http://a.test/x"},
      {"307 keeps method and body", "http://a.test/x", 307, "/y", "http://a.test/y", "POST", true,
       true, true, "http://a.test/x"},
      {"308 too", "http://a.test/x", 308, "/y", "http://a.test/y", "POST", true, true, true,
       "http://a.test/x"},
      {"subdomain keeps auth", "http://a.test/x", 307, "http://api.a.test/y",
       "http://api.a.test/y", "POST", true, true, true, "http://a.test/x"},
      {"other host drops auth", "http://a.test/x", 307, "http://b.test/y", "http://b.test/y",
       "POST", true, false, true, "http://a.test/x"},
      {"parent domain drops auth", "http://api.a.test/x", 307, "http://a.test/y",
       "http://a.test/y", "POST", true, false, true, "http://api.a.test/x"},
      {"other port drops auth", "http://a.test:8080/x", 307, "http://a.test:8081/y",
       "http://a.test:8081/y", "POST", true, false, true, "http://a.test:8080/x"},
      {"http to https drops auth", "http://a.test/x", 307, "https://a.test/y", "https://a.test/y",
       "POST", true, false, true, "http://a.test/x"},
      {"https to http: no credentials, no Referer", "https://a.test/x", 307, "http://a.test/y",
       "http://a.test/y", "POST", true, false, false, ""},
      {"Referer without user information", "http://u:pw@a.test/x", 302, "/y",
       "http://u:pw@a.test/y", "GET", false, true, true, "http://a.test/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hop from = HopTo(c.from);
    std::optional<std::string_view> location;
    if (c.location) location = *c.location;
    auto next = NextHop("POST", from, c.code, location, 1);
    ASSERT_TRUE(IsOk(next));
    if (c.url.empty()) {
      EXPECT_FALSE(next->has_value());
      continue;
    }
    ASSERT_TRUE(next->has_value());
    const Hop& hop = **next;
    EXPECT_EQ(hop.url.text, c.url);
    EXPECT_EQ(hop.method, c.method);
    EXPECT_EQ(hop.with_body, c.with_body);
    EXPECT_EQ(hop.keep_auth, c.keep_auth);
    EXPECT_EQ(hop.credentials, c.credentials);
    EXPECT_EQ(hop.referer, c.referer);
  }
}

// Once a chain went from https to http, nothing brings credentials back,
// not even a later step back to https on the first host.
TEST(NextHop, NoCredentialsAfterADowngradeForGood) {
  Hop hop = HopTo("https://a.test/x");
  auto down = NextHop("POST", hop, 307, "http://a.test/y", 1);
  ASSERT_TRUE(down && *down);
  auto up = NextHop("POST", **down, 307, "https://a.test/z", 2);
  ASSERT_TRUE(up && *up);
  EXPECT_FALSE((*up)->credentials);
  EXPECT_FALSE((*up)->keep_auth);
}

TEST(NextHop, Errors) {
  const Hop hop = HopTo("http://u:pw@a.test/x");
  auto too_many = NextHop("POST", hop, 302, "/again", kMaxRequests);
  ASSERT_TRUE(HasError(too_many, "Post \"http://u:***@a.test/again\": stopped after 10 redirects"));
  auto bad = NextHop("POST", hop, 302, "http://[::1", 1);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text.starts_with("Post \"http://u:***@a.test/x\": failed to parse Location header "))
      << bad.error().text;
}

}  // namespace
}  // namespace platform::http

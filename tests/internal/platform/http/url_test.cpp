#include "internal/platform/http/url.h"

#include <gtest/gtest.h>

#include "internal/platform/http/client.h"
#include "tests/support/status.h"

using testsupport::IsOk;

namespace platform::http {
namespace {

TEST(RedactUrl, HidesOnlyThePassword) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://u:secret@h:8080/p?q=1", "http://u:***@h:8080/p?q=1"},
      {"https://u:@h/", "https://u:***@h/"},
      {"http://u@h/", "http://u@h/"},
      {"http://h/p?mail=a@b:c", "http://h/p?mail=a@b:c"},
      {"http://h/#x@y:z", "http://h/#x@y:z"},
      {"http://u:p@ss@h", "http://u:***@h"},
      {"http://h", "http://h"},
      {"http://u:secret@h:99999/a b", "http://u:***@h:99999/a b"},  // does not parse
      {"not a url", "not a url"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactUrl(c.in), c.want);
  }
}

TEST(ParseUrl, PartsForPoolingAndTheWire) {
  auto url = ParseUrl("HTTP://us%40er:pa%3Ass@Example.COM/a/b?x=1#frag");
  ASSERT_TRUE(IsOk(url));
  EXPECT_EQ(url->scheme, "http");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, "80");
  EXPECT_EQ(url->user, "us@er");
  EXPECT_EQ(url->password, "pa:ss");
  EXPECT_EQ(url->without_user, "http://Example.COM/a/b?x=1");
  EXPECT_EQ(url->Origin(), "http://example.com:80");

  auto https = ParseUrl("https://[::1]:8443/");
  ASSERT_TRUE(https);
  EXPECT_EQ(https->Origin(), "https://[::1]:8443");
  EXPECT_FALSE(https->user);

  EXPECT_FALSE(ParseUrl("/relative"));
  EXPECT_FALSE(ParseUrl("http://h:70000/"));
  EXPECT_FALSE(ParseUrl("http://h/a b"));
}

TEST(ResolveUrl, LocationForms) {
  auto base = ParseUrl("http://u:p@h:81/dir/page?q=1");
  ASSERT_TRUE(base);
  struct Case {
    std::string location, want;
  };
  const Case cases[] = {
      {"next", "http://u:p@h:81/dir/next"},
      {"/root", "http://u:p@h:81/root"},
      {"?r=2", "http://u:p@h:81/dir/page?r=2"},
      {"//other/x", "http://other/x"},
      {"https://s/y", "https://s/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto got = ResolveUrl(*base, c.location);
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(got->text, c.want);
  }
}

}  // namespace
}  // namespace platform::http

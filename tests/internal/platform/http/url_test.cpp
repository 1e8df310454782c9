#include "internal/platform/http/url.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/platform/http/client.h"
#include "tests/support/status.h"

using testsupport::IsOk;

namespace platform::http {
namespace {

// How error texts name a URL: the password hidden whatever its shape, and a
// URL that does not parse reduced to its scheme and host.
TEST(DisplayUrl, NeverShowsThePassword) {
  struct Case {
    std::string_view name, in, want;
  };
  constexpr Case kCases[] = {
      {"plain", "http://u:secret@h:8080/p?q=1", "http://u:***@h:8080/p?q=1"},
      {"empty password", "https://u:@h/", "https://u:***@h/"},
      {"user only", "http://u@h/", "http://u@h/"},
      {"no user information", "http://h", "http://h"},
      {"@ in the query, no colon before it", "http://h/p?mail=a@b", "http://h/p?mail=a@b"},
      {"@ in the fragment", "http://h/#x@y:z", "http://h/#x@y:z"},
      {"encoded", "http://us%40er:pa%3Ass@h/", "http://us%40er:***@h/"},
      {"IPv6 host", "http://u:p@[::1]:80/x", "http://u:***@[::1]:80/x"},
      // A password holding "#", "/" or "?" cuts the URL short for a strict
      // reader; the user information runs to the last "@".
      {"# in the password", "http://u:EXP#PASS9@h:1/x", "http://h:1"},
      {"/ in the password", "http://u:a/b@h:1/x", "http://h:1"},
      {"digits then #: parses as host u, port 1", "http://u:1#x@h/y", "http://u:***@h/y"},
      {"@ in the password", "http://u:p@ss@h", "http://h"},
      {"@ after a port reads as a password", "http://h:9090/a@b:c", "http://h:***@b:c"},
      // The authority's password is the one sent: it is hidden and the host
      // the connection goes to shows; what the loose reading adds past the
      // authority is hidden as well.
      {"@ in the path after user information", "http://u:pw@127.0.0.1:1/a@b",
       "http://u:***@127.0.0.1:1/***@b"},
      {"@ in the query after user information", "http://u:p@h?q=a:b@c", "http://u:***@h?***@c"},
      {"@ and ? in the password", "http://u:pa@ss?word@h", "http://u:***@ss?***@h"},
      {"user only, then : and @ in the path", "http://u@h/x:y@z", "http://u@h/x:***@z"},
      {"user only, then a password after a fragment", "http://u@1#x:p@", "http://u@1#x:***@"},
      {"scheme typo http:/", "http:/u:pw@h:1/x", "http://h:1"},
      {"scheme typo http:///", "http:///u:pw@h:1/x", "http://h:1"},
      {"leading blank", " http://u:pw@h:1/x", "http://h:1"},
      {"blank in the password", "http://u:p w@h/", "http://h"},
      {"port out of range", "http://u:secret@h:99999/a b", "http://h:99999"},
      {"no host", "http://u:secret@", "<unparsable URL>"},
      {"a port but no host", "http://u:secret@:80/x", "<unparsable URL>"},
      {"no host, no slash", "http:u:secret@", "<unparsable URL>"},
      {"no scheme", "u:secret@h", "<unparsable URL>"},
      {"not a URL", "not a url", "not a url"},
      {"relative Location", "/next?x=1", "/next?x=1"},
      {"empty", "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DisplayUrl(c.in), c.want);
  }
}

TEST(MaskUrl, TakesTheMaskItIsGiven) {
  EXPECT_EQ(MaskUrl("http://u:p@h", "********"), "http://u:********@h");
  EXPECT_EQ(MaskUrl("http:/u:p@h", "********"), "http://h");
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
  // libcurl reads C strings; what follows a NUL must not be dropped.
  using namespace std::string_view_literals;
  const auto nul = ParseUrl("http://h/x\0@y/"sv);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text, "Malformed input to a URL function");
  EXPECT_FALSE(ResolveUrl(*https, "/a\0b"sv));
  // A scheme starts with a letter; libcurl would take "-p" for one, and its
  // form of this URL has the password in the path, past the last "@".
  for (const std::string_view bad : {"-p:/h/x@y:secret/@z/..", "1:/h", "+x://u:secret@h/"}) {
    const auto parsed = ParseUrl(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().text, "Bad scheme");
    EXPECT_FALSE(ResolveUrl(*https, bad)) << bad;
    EXPECT_EQ(DisplayUrl(bad).find("secret"), std::string::npos) << DisplayUrl(bad);
  }
}

TEST(ResolveUrl, LocationForms) {
  auto base = ParseUrl("http://u:p@h:81/dir/page?q=1");
  ASSERT_TRUE(base);
  struct Case {
    std::string location, want;
    // What the request line carries, where `want` alone does not say.
    std::string sent = "";
  };
  const Case cases[] = {
      {"next", "http://u:p@h:81/dir/next"},
      {"/root", "http://u:p@h:81/root"},
      {"?r=2", "http://u:p@h:81/dir/page?r=2"},
      {"//other/x", "http://other/x"},
      {"https://s/y", "https://s/y"},
      {"../up", "http://u:p@h:81/up"},
      // What is sent has no dot segments. libcurl 7.88 keeps them in the
      // URL's text, 8.14 removes them there too.
      {"/a/./b", "", "http://h:81/a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto got = ResolveUrl(*base, c.location);
    ASSERT_TRUE(IsOk(got));
    if (!c.want.empty()) {
      EXPECT_EQ(got->text, c.want);
    }
    if (!c.sent.empty()) {
      EXPECT_EQ(got->without_user, c.sent);
    }
  }
}

// Removing dot segments from a path that holds an "@" could move a piece of
// a password past the last "@" ("/x:pw/@/../" becomes "/x:pw/"), where no
// masking looks for it. The URL's text keeps the path as written; what is
// sent does not.
TEST(ParseUrl, KeepsDotSegmentsInTheTextAndSendsWithoutThem) {
  auto url = ParseUrl("http://h/a/../u:pw/@/./../x?q");
  ASSERT_TRUE(IsOk(url));
  EXPECT_EQ(url->text, "http://h/a/../u:pw/@/./../x?q");
  EXPECT_EQ(url->without_user, "http://h/u:pw/x?q");
  EXPECT_EQ(DisplayUrl(url->text), "http://h/a/../u:***@/./../x?q");

  auto plain = ParseUrl("http://h/a/b");
  ASSERT_TRUE(IsOk(plain));
  EXPECT_EQ(plain->without_user, "http://h/a/b");
}

}  // namespace
}  // namespace platform::http

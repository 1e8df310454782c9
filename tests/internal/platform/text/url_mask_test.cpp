#include "internal/platform/text/url_mask.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace platform::text {
namespace {

TEST(ReadLoosely, FindsUserInformationInMalformedUrls) {
  struct Case {
    std::string_view in, scheme;
    std::optional<std::string_view> user_info, password;
    std::string_view host;
  };
  const Case cases[] = {
      {"http://u:p@h:1/x", "http", "u:p", "p", "h:1"},
      {"http:///u:p#q@h?x", "http", "u:p#q", "p#q", "h"},
      {"\t HTTPS:\\\\u:p@h", "HTTPS", "u:p", "p", "h"},
      {"http://tok@h", "http", "tok", std::nullopt, "h"},
      {"h:9090/x", "", std::nullopt, std::nullopt, "h:9090"},
      {"u:p@h", "", "u:p", "p", "h"},
      {"http://h/a@b:c@d e", "http", "h/a@b:c", "c", "d"},
      {"", "", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const LooseUrl loose = ReadLoosely(c.in);
    EXPECT_EQ(loose.scheme, c.scheme);
    EXPECT_EQ(loose.user_info, c.user_info);
    EXPECT_EQ(loose.Password(), c.password);
    EXPECT_EQ(loose.host, c.host);
  }
}

bool AlwaysWellFormed(std::string_view) { return true; }
bool NeverWellFormed(std::string_view) { return false; }
bool NotToBeAsked(std::string_view) {
  ADD_FAILURE() << "a URL without an @ needs no judge";
  return false;
}

TEST(MaskUrl, TheJudgeDecidesBetweenMaskAndSchemeAndHost) {
  EXPECT_EQ(MaskUrl("http://h/x?y", "***", NotToBeAsked), "http://h/x?y");
  EXPECT_EQ(MaskUrl("http://u:p@h/x", "***", AlwaysWellFormed), "http://u:***@h/x");
  EXPECT_EQ(MaskUrl("http://u:p@h/x", "********", AlwaysWellFormed), "http://u:********@h/x");
  EXPECT_EQ(MaskUrl("http://u@h/x", "***", AlwaysWellFormed), "http://u@h/x");
  EXPECT_EQ(MaskUrl("http://u:p@h:1/x", "***", NeverWellFormed), "http://h:1");
  EXPECT_EQ(MaskUrl("http://u:p@:1/x", "***", NeverWellFormed), "<unparsable URL>");
  EXPECT_EQ(MaskUrl("u:p@h", "***", NeverWellFormed), "<unparsable URL>");
}

// Which spans of a well-formed URL are hidden: the authority's password,
// so that the host the connection goes to shows, and whatever the loose
// reading takes for a password past the authority.
TEST(MaskUrl, WhichPasswordAWellFormedUrlHides) {
  struct Case {
    std::string_view name, in, want;
  };
  constexpr Case kCases[] = {
      {"@ in the path", "http://u:pw@127.0.0.1:1/a@b", "http://u:***@127.0.0.1:1/***@b"},
      {"@ and : in the path", "http://u:pw@h/a:b@c", "http://u:***@h/***@c"},
      {"@ in the query", "http://u:p@h?q=a@b", "http://u:***@h?***@b"},
      {"@ in the fragment", "https://u:p@h:8443/#x@y", "https://u:***@h:8443/***@y"},
      {"empty password, @ in the path", "http://u:@h/a@b", "http://u:***@h/***@b"},
      {"a host that cannot be one", "http://u:p@x%41~y?z@h", "http://u:***@h"},
      {"no @ past the authority", "http://u:pw@h/a/b?c=d#e", "http://u:***@h/a/b?c=d#e"},
      // No password in the authority: the loose reading's is hidden whole.
      {"user only, @ and : in the path", "http://u@h/x:y@z", "http://u@h/x:***@z"},
      {"user only, a password after a fragment", "http://u@1#x:~h@", "http://u@1#x:***@"},
      {"digits then #", "http://u:1#x@h/y", "http://u:***@h/y"},
      {"@ after a port", "http://h:9090/a@b:c", "http://h:***@b:c"},
      {"no scheme separator", "http:u:p@h", "http:***@h"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MaskUrl(c.in, "***", AlwaysWellFormed), c.want);
  }
}

TEST(StrictAuthority, EndsAtTheFirstSlashQuestionMarkOrHash) {
  EXPECT_EQ(StrictAuthority("http://u:pw@127.0.0.1:1/a@b"), "u:pw@127.0.0.1:1");
  EXPECT_EQ(StrictAuthority("http://u:1#x@h/y"), "u:1");
  EXPECT_EQ(StrictAuthority("http://u:p@h?q=a@b"), "u:p@h");
  EXPECT_EQ(StrictAuthority("http://h"), "h");
  EXPECT_EQ(StrictAuthority("http:/u:p@h"), "");
}

}  // namespace
}  // namespace platform::text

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

}  // namespace
}  // namespace platform::text

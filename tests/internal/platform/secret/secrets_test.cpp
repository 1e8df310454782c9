#include "internal/platform/secret/secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/url.h"
#include "internal/platform/text/base64.h"

namespace platform::secret {
namespace {

std::set<std::string> Texts(const Secrets& secrets) {
  return {secrets.texts().begin(), secrets.texts().end()};
}

TEST(Scrub, ReplacesEveryOccurrence) {
  struct Case {
    std::string_view name, text;
    std::vector<std::string> secrets;
    std::string_view want;
  };
  const Case cases[] = {
      {"none", "nothing here", {"pw"}, "nothing here"},
      {"no secrets", "pw", {}, "pw"},
      {"each occurrence", "pw and pw", {"pw"}, "*** and ***"},
      {"overlapping occurrences merge", "xababay", {"aba"}, "x***y"},
      {"adjacent occurrences merge", "pwpw!", {"pw"}, "***!"},
      {"a shorter secret inside a longer one", "a hunter2 b", {"hunter", "hunter2"}, "a *** b"},
      {"order does not matter", "a hunter2 b", {"hunter2", "hunter"}, "a *** b"},
      {"two secrets overlapping", "xabcdy", {"abc", "cd"}, "x***y"},
      // Replacing "a*" in "aa*" gives "a***", which holds "a*" again.
      {"joins with the replacement", "aa*", {"a*"}, "*****"},
      {"empty and asterisk-only secrets are ignored", "a ** b", {"", "**", "*"}, "a ** b"},
      {"one-byte password", "p=1, q=21", {"1"}, "p=***, q=2***"},
      {"whole text", "secret", {"secret"}, "***"},
      {"bytes that are not UTF-8", "a\xff\xfe b", {"\xff\xfe"}, "a*** b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scrub(c.text, c.secrets), c.want);
  }
}

TEST(Secrets, PasswordsAreKeptWithTheirForms) {
  Secrets secrets;
  secrets.AddPassword("abcd");
  secrets.AddPassword("a%2Fb");
  secrets.AddPassword("q\"t\\");
  secrets.AddPassword("");
  secrets.AddPassword("****");
  EXPECT_EQ(Texts(secrets),
            (std::set<std::string>{"abcd", "a%2Fb", "a/b", "q\"t\\", "q\\\"t\\\\"}));
  EXPECT_TRUE(secrets.in_context().empty());
  // Longest first, no duplicates.
  for (size_t i = 1; i < secrets.texts().size(); ++i) {
    EXPECT_GE(secrets.texts()[i - 1].size(), secrets.texts()[i].size());
  }
}

// A password of one to three bytes is masked where it stands as a
// password and nowhere else: taken out of every word, "x" would turn
// "ExportTargets" into "E***portTargets" and tell the reader the password.
TEST(Secrets, ShortPasswordsOnlyWhereTheyStandAsAPassword) {
  struct Case {
    std::string name, password, text, want;
  };
  const std::string token = platform::text::Base64("noc:x");
  const Case cases[] = {
      {"ordinary words stay", "x", "ExportTargets:[{Type:http}] exit 1",
       "ExportTargets:[{Type:http}] exit 1"},
      {"in a URL's user information", "x", "Post \"http://noc:x@127.0.0.1:1\": refused",
       "Post \"http://noc:***@127.0.0.1:1\": refused"},
      {"the Authorization header's token", "x", "Authorization: Basic " + token,
       "Authorization: Basic ***"},
      {"three bytes", "a%b", "a%b in http://u:a%b@h", "a%b in http://u:***@h"},
      {"four bytes are kept anywhere", "abcd", "xabcdx and http://u:abcd@h", "x***x and http://u:***@h"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Secrets secrets;
    secrets.AddBasicAuth("noc", c.password);
    EXPECT_EQ(secrets.Scrub(c.text), c.want);
    Secrets merged;
    merged.Add(secrets);
    EXPECT_EQ(merged.Scrub(c.text), c.want);
  }
  Secrets from_url;
  from_url.AddUrl("http://u:pw@h");
  EXPECT_EQ(from_url.Scrub("pw in http://u:pw@h, proxy pw"), "pw in http://u:***@h, proxy pw");
}

TEST(Secrets, GuessesNeedSomeLength) {
  Secrets secrets;
  secrets.AddGuessed("abcde");
  EXPECT_TRUE(secrets.empty());
  secrets.AddGuessed("abcdef");
  EXPECT_EQ(Texts(secrets), (std::set<std::string>{"abcdef"}));
}

TEST(Secrets, BasicAuthKeepsThePasswordAndTheToken) {
  Secrets secrets;
  secrets.AddBasicAuth("noc", "pa ss");
  // "noc:pa ss" in Base64.
  EXPECT_EQ(Texts(secrets), (std::set<std::string>{"pa ss", "bm9jOnBhIHNz"}));
  Secrets none;
  none.AddBasicAuth("noc", "");
  EXPECT_TRUE(none.empty());
}

// `texts` and the Base64 tokens of basic authorization for `pairs`
// ("user:password").
std::set<std::string> With(std::set<std::string> texts, const std::vector<std::string>& pairs) {
  for (const std::string& pair : pairs) texts.insert(text::Base64(pair));
  return texts;
}

// Every credential in a URL, in every form in which it may leave the
// process: as written, percent-decoded, and as the Authorization header's
// token of its user information.
TEST(Secrets, FromUrlsOfEveryShape) {
  struct Case {
    std::string_view name, url;
    std::set<std::string> want;
    std::vector<std::string> tokens = {};
    // More, only where libcurl's parser takes the URL at all: what it
    // refuses is never sent, so its strict reading never shows.
    std::set<std::string> strict = {};
    std::vector<std::string> strict_tokens = {};
  };
  const Case cases[] = {
      {"no credentials", "http://h:9090/x?query=up", {}},
      {"password", "http://u:pass@h", {"pass"}, {"u:pass"}},
      {"encoded password", "http://u:p%40w@h", {"p%40w", "p@w"}, {"u:p%40w", "u:p@w"}},
      {"encoded user", "http://n%6Fc:pass@h", {"pass"}, {"n%6Fc:pass", "noc:pass"}},
      {"# in the password", "http://u:EXP#PASS9@h:1", {"EXP#PASS9"}, {"u:EXP#PASS9"}},
      {"/ in the password", "http://u:EXP/PASS9@h:1", {"EXP/PASS9"}, {"u:EXP/PASS9"}},
      {"@ in the password", "http://u:p@ss@h", {"p@ss"}, {"u:p@ss"}},
      // Strictly user "u:pa" at host "ss": "pa" is sent, the loose reading
      // is kept whole, and the host stays shown as the host. The pieces of
      // a longer password are kept however short they are.
      {"@ and ? in the password", "http://u:pa@ss?word@h", {"pa@ss?word", "pa"},
       {"u:pa@ss?word", "u:pa"}},
      // A host that cannot be one is a piece of the password, in libcurl's
      // form as well (libcurl 7.88 takes host "s%s"; 8.14 refuses it).
      {"@, % and ? in the password", "http://u:pa@s%s?word@h", {"pa@s%s?word"},
       {"u:pa@s%s?word"}, {"pa", "s%s", "s%25s"}, {"u:pa"}},
      // Strictly host u and port 12: the request names "u:12" as its host.
      {"digits then #", "http://u:12#ab@h", {"12#ab", "u:12", "12"}, {"u:12#ab"}},
      {"http:/", "http:/u:pwd1@h", {"pwd1"}, {"u:pwd1"}},
      {"http:///", "http:///u:pwd2@h", {"pwd2"}, {"u:pwd2"}},
      {"leading blank", " http://u:pwd3@h", {"pwd3"}, {"u:pwd3"}},
      {"token as user name", "http://TOKEN12345@h", {"TOKEN12345"}, {"TOKEN12345:"}},
      {"short user name is no token", "http://admin@h", {}},
      {"key in the query",
       "http://h/?api_key=k3y%2Fvalue&query=up&X-Auth-Token=t+ok+en",
       {"k3y%2Fvalue", "k3y/value", "k3y%2Fvalue", "t+ok+en", "t ok en"}},
      {"short key is no secret", "http://h/?token=abc", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Secrets secrets;
    secrets.AddUrl(c.url);
    std::set<std::string> want = c.want;
    std::vector<std::string> tokens = c.tokens;
    if (http::ParseUrl(c.url)) {
      want.insert(c.strict.begin(), c.strict.end());
      tokens.insert(tokens.end(), c.strict_tokens.begin(), c.strict_tokens.end());
    }
    EXPECT_EQ(Texts(secrets), With(want, tokens));
  }
}

TEST(Secrets, ProxyVariablesInEitherCase) {
  const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"};
  for (const char* name : names) unsetenv(name);
  setenv("HTTP_PROXY", "http://pu:P1#x@127.0.0.1:3128", 1);
  setenv("http_proxy", "http:/pu:PPP2@127.0.0.1:3128", 1);
  setenv("HTTPS_PROXY", " http://pu:PPP3@127.0.0.1:3128", 1);
  setenv("https_proxy", "http:///pu:P4/y@127.0.0.1:3128", 1);
  Secrets secrets;
  secrets.AddProxyEnvironment();
  for (const char* name : names) unsetenv(name);
  EXPECT_EQ(Texts(secrets), With({"P1#x", "PPP2", "PPP3", "P4/y"},
                                  {"pu:P1#x", "pu:PPP2", "pu:PPP3", "pu:P4/y"}));
  EXPECT_EQ(secrets.Scrub("Unsupported proxy syntax in 'http://pu:P1#x@127.0.0.1:3128'"),
            "Unsupported proxy syntax in 'http://pu:***@127.0.0.1:3128'");
}

}  // namespace
}  // namespace platform::secret

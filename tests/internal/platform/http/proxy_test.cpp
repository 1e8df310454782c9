#include "internal/platform/http/proxy.h"

#include <gtest/gtest.h>

namespace platform::http {
namespace {

TEST(ProxySettings, UpperCaseFirstThenLowerCase) {
  struct Case {
    const char* name;
    const char* vars[6];  // HTTP_PROXY http_proxy HTTPS_PROXY https_proxy NO_PROXY no_proxy
    const char* http;
    const char* https;
    const char* no_proxy;
  };
  const Case cases[] = {
      {"nothing set", {}, "", "", "localhost,127.0.0.0/8,::1"},
      {"upper case wins",
       {"http://U:1", "http://l:1", "http://US:2", "http://ls:2", "a.test", "b.test"},
       "http://U:1", "http://US:2", "a.test,localhost,127.0.0.0/8,::1"},
      {"lower case alone", {nullptr, "http://l:1", nullptr, "http://ls:2", nullptr, ".corp,10.0.0.0/8"},
       "http://l:1", "http://ls:2", ".corp,10.0.0.0/8,localhost,127.0.0.0/8,::1"},
      {"empty upper case falls back", {"", "http://l:1", "", nullptr, "", "*"}, "http://l:1", "",
       "*"},
      {"a star among other entries exempts all", {nullptr, nullptr, nullptr, nullptr, "a.test, * ,b", nullptr},
       "", "", "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProxySettings p =
        MakeProxySettings(c.vars[0], c.vars[1], c.vars[2], c.vars[3], c.vars[4], c.vars[5]);
    EXPECT_EQ(p.http, c.http);
    EXPECT_EQ(p.https, c.https);
    EXPECT_EQ(p.no_proxy, c.no_proxy);
    EXPECT_EQ(ProxyFor(p, "http"), c.http);
    EXPECT_EQ(ProxyFor(p, "https"), c.https);
  }
}

}  // namespace
}  // namespace platform::http

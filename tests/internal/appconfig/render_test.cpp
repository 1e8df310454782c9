#include "internal/appconfig/render.h"

#include <gtest/gtest.h>

#include <string_view>

#include "tests/support/builders.h"

namespace appconfig {
namespace {

appconfig::Link TwoTargetLink() {
  appconfig::Link link = testsupport::MakeLink(
      "http://prom:s3cret@127.0.0.1:9090", "link_state{link='trunk-a'}",
      {
          {"http", "http://127.0.0.1:8080", "post", "kivo", {"basic", "noc", "pa ss"}},
          {"http", "https://user:secret@noc.example/api", "PUT", "kivo", {}},
      });
  link.Cron = "0 */5 * * * *";
  link.Siteuuid = "0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e";
  return link;
}

TEST(Render, LinkShowsEveryFieldAndNoPassword) {
  EXPECT_EQ(Render(TwoTargetLink()),
            "{Cron:0 */5 * * * * Prometheus:http://prom:********@127.0.0.1:9090 "
            "Query:link_state{link='trunk-a'} Siteuuid:0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e "
            "Linkid:trunk-a Linktype:sip Source:edge-1 Dest:core-1 "
            "ExportTargets:[{Type:http Url:http://127.0.0.1:8080 Method:post Name:kivo "
            "Auth:{Type:basic Username:noc Password:********}} "
            "{Type:http Url:https://user:********@noc.example/api Method:PUT Name:kivo "
            "Auth:{Type: Username: Password:********}}]}");
}

// A target's timeout shows after its auth, and only when it has one, so
// that a target without one renders as it always did.
TEST(Render, TimeoutOnlyWhenGiven) {
  appconfig::Link link = TwoTargetLink();
  link.ExportTargets[1].Timeout = "30s";
  EXPECT_EQ(Render(link),
            "{Cron:0 */5 * * * * Prometheus:http://prom:********@127.0.0.1:9090 "
            "Query:link_state{link='trunk-a'} Siteuuid:0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e "
            "Linkid:trunk-a Linktype:sip Source:edge-1 Dest:core-1 "
            "ExportTargets:[{Type:http Url:http://127.0.0.1:8080 Method:post Name:kivo "
            "Auth:{Type:basic Username:noc Password:********}} "
            "{Type:http Url:https://user:********@noc.example/api Method:PUT Name:kivo "
            "Auth:{Type: Username: Password:********} Timeout:30s}]}");
}

TEST(Render, EmptyRecordsAndLists) {
  EXPECT_EQ(Render(appconfig::Link{}),
            "{Cron: Prometheus: Query: Siteuuid: Linkid: Linktype: Source: Dest: "
            "ExportTargets:[]}");
  EXPECT_EQ(Render(appconfig::CallStat{}),
            "{Cron: Prometheus: Source: ExportTargets:[] Nodes:[]}");
}

TEST(Render, CallStatWithNodes) {
  appconfig::CallStat stat;
  stat.Cron = "@every 1m";
  stat.Prometheus = "http://127.0.0.1:9090";
  stat.Source = "site-calls";
  stat.ExportTargets = {{"http", "http://noc:8080", "post", "kivo", {"Basic", "u", ""}}};
  stat.Nodes = {
      {"site-a", "sum(active_calls)", "sum(calls_total)", "max(site_condition)"},
      {"site-b", "", "", ""},
  };
  EXPECT_EQ(Render(stat),
            "{Cron:@every 1m Prometheus:http://127.0.0.1:9090 Source:site-calls "
            "ExportTargets:[{Type:http Url:http://noc:8080 Method:post Name:kivo "
            "Auth:{Type:Basic Username:u Password:********}}] "
            "Nodes:[{Siteuuid:site-a Numberofactivecalls:sum(active_calls) "
            "Numberofcalls:sum(calls_total) Condition:max(site_condition)} "
            "{Siteuuid:site-b Numberofactivecalls: Numberofcalls: Condition:}]}");
}

TEST(MaskUrlPassword, OnlyThePasswordOfTheUserInformation) {
  struct Case {
    std::string_view url, want;
  };
  constexpr Case kCases[] = {
      {"http://u:p@h:9090/x", "http://u:********@h:9090/x"},
      {"https://u:@h", "https://u:********@h"},
      {"http://u%40x:p%3Aq@h", "http://u%40x:********@h"},
      {"http://u@h:9090", "http://u@h:9090"},
      {"http://127.0.0.1:9090", "http://127.0.0.1:9090"},
      {"", ""},
      // The host the connection goes to shows; no part of what may be a
      // password holding "@", "#", "/" or "?" does.
      {"http://u:p@h?q=a@b", "http://u:********@h?********@b"},
      {"http://u:12#ab@h:9090", "http://u:********@h:9090"},
      {"http://h:9090/?u=a:b@c", "http://h:********@c"},
      // Addresses that do not parse show their scheme and host only.
      {"http://u:p@ss@h/", "http://h"},
      {"http://u:PW#x@h:9090", "http://h:9090"},
      {"http://u:PW/x@h:9090", "http://h:9090"},
      {"http:/u:pw@h:9090", "http://h:9090"},
      {"http:///u:pw@h:9090", "http://h:9090"},
      {" http://u:pw@h:9090", "http://h:9090"},
      {"//u:p@h/x", "<unparsable URL>"},
      {"u:p@h:9090", "<unparsable URL>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(MaskUrlPassword(c.url), c.want);
  }
}

}  // namespace
}  // namespace appconfig

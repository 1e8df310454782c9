// The "leaderElection" section: what it decodes to, and every way it can
// fail to work, through the same Load the service starts with.

#include "internal/appconfig/leader_election.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/appconfig/init.h"
#include "tests/support/process.h"

namespace appconfig {
namespace {

using namespace std::chrono_literals;

platform::Result<AppConfig> LoadText(std::string_view yaml) {
  const std::string path = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(path, std::string(yaml));
  return Load(path);
}

TEST(LeaderElectionSection, Usable) {
  struct Case {
    std::string_view name, yaml;
    std::vector<std::string> endpoints;
    std::string key;
    std::chrono::seconds ttl;
  };
  const Case cases[] = {
      {"flow list, default ttl",
       "links: []\nleaderElection:\n  endpoints: [http://10.0.0.1:2379, 'https://e2:2379/']\n"
       "  key: /prom2kivo/noc-east\n",
       {"http://10.0.0.1:2379", "https://e2:2379"}, "/prom2kivo/noc-east", 10s},
      {"block list, Go duration",
       "leaderElection:\n  endpoints:\n    - http://127.0.0.1:2379\n  key: k\n  ttl: 1m30s\n",
       {"http://127.0.0.1:2379"}, "k", 90s},
      {"part of a second rounds up", "leaderElection: {endpoints: [http://a:1], key: k, ttl: 2500ms}\n",
       {"http://a:1"}, "k", 3s},
      {"aliases and unknown keys", "e: &e [http://a:1]\nleaderElection: {endpoints: *e, key: k, other: 1}\n",
       {"http://a:1"}, "k", 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadText(c.yaml);
    ASSERT_TRUE(config.has_value()) << config.error().text;
    ASSERT_TRUE(config->LeaderElection.has_value());
    auto settings = CheckLeaderElection(*config->LeaderElection);
    ASSERT_TRUE(settings.has_value()) << settings.error().text;
    EXPECT_EQ(settings->endpoints, c.endpoints);
    EXPECT_EQ(settings->key, c.key);
    EXPECT_EQ(settings->ttl, c.ttl);
  }
}

TEST(LeaderElectionSection, AbsentMeansNoElection) {
  auto config = LoadText("links: []\nlogLevel: info\n");
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->LeaderElection.has_value());
}

TEST(LeaderElectionSection, UnusableStopsTheStart) {
  struct Case {
    std::string_view name, yaml, want;
  };
  const Case cases[] = {
      {"no endpoint", "leaderElection:\n  key: k\n", "config error: leaderElection: no endpoint"},
      {"empty list", "leaderElection: {endpoints: [], key: k}\n",
       "config error: leaderElection: no endpoint"},
      {"section written as null", "leaderElection:\n", "config error: leaderElection: no endpoint"},
      {"endpoint that does not parse", "leaderElection: {endpoints: ['http://'], key: k}\n",
       "config error: leaderElection: endpoint \"http://\" does not parse: "},
      {"endpoint with another scheme", "leaderElection: {endpoints: ['unix://a'], key: k}\n",
       "config error: leaderElection: endpoint \"unix://a\" does not parse: scheme is not http or https"},
      {"endpoint with a path, password masked",
       "leaderElection: {endpoints: ['http://u:pw@a:1/v3'], key: k}\n",
       "config error: leaderElection: endpoint \"http://u:***@a:1/v3\" does not parse: an endpoint "
       "has no path, query or fragment"},
      {"empty key", "leaderElection: {endpoints: [http://a:1], key: ''}\n",
       "config error: leaderElection: empty key"},
      {"ttl that does not parse", "leaderElection: {endpoints: [http://a:1], key: k, ttl: ten}\n",
       "config error: leaderElection: ttl \"ten\" does not parse: "},
      {"ttl without unit", "leaderElection: {endpoints: [http://a:1], key: k, ttl: 10}\n",
       "config error: leaderElection: ttl \"10\" does not parse: "},
      {"ttl under 2s", "leaderElection: {endpoints: [http://a:1], key: k, ttl: 1999ms}\n",
       "config error: leaderElection: ttl \"1999ms\" is under 2s"},
      {"negative ttl", "leaderElection: {endpoints: [http://a:1], key: k, ttl: -5s}\n",
       "config error: leaderElection: ttl \"-5s\" is under 2s"},
      {"endpoints as one text", "leaderElection:\n  endpoints: http://a:1\n  key: k\n",
       "config error: leaderElection: line 2: endpoints must be a list of URLs"},
      {"section as a list", "leaderElection: [a]\n",
       "config error: leaderElection: line 1: leaderElection must be a mapping"},
      {"key as a mapping", "leaderElection:\n  endpoints: [http://a:1]\n  key: {a: b}\n",
       "config error: leaderElection: line 3: key must be a text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadText(c.yaml);
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().text.starts_with(c.want)) << config.error().text;
  }
}

}  // namespace
}  // namespace appconfig

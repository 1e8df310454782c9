// The "leaderElection" section: what it decodes to through the tables, what
// the check at load makes of it, and every way it can fail to work, through
// the same Load the service starts with.

#include "internal/appconfig/election.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/appconfig/init.h"
#include "internal/appconfig/load.h"
#include "internal/appconfig/schema.h"
#include "internal/plan/scrubber.h"
#include "tests/support/process.h"

namespace appconfig {
namespace {

using namespace std::chrono_literals;

// Load takes a path, so the text goes through a real file in a temporary directory, and a case
// covers reading, decoding and the section's check together. Line numbers in the messages count
// from the first line of the given text.
platform::Result<AppConfig> LoadText(std::string_view yaml) {
  const std::string path = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(path, std::string(yaml));
  return Load(path);
}

// Each case must come out of the load twice: as LeaderElection, the section as decoded, and as
// Election, the form the check derives from it. The expected values are those of the checked form,
// so defaults, rounding and trimming are already applied.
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
      {"alias of one endpoint", "a: &a http://a:1\nleaderElection: {endpoints: [*a, 'http://b:2'], key: k}\n",
       {"http://a:1", "http://b:2"}, "k", 10s},
      {"merge key, as elsewhere in the file",
       "base: &b {endpoints: [http://a:1], ttl: 4s}\nleaderElection: {<<: *b, key: k}\n",
       {"http://a:1"}, "k", 4s},
      {"repeated key: the later wins", "leaderElection: {endpoints: [http://a:1], key: k, key: j}\n",
       {"http://a:1"}, "j", 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadText(c.yaml);
    // ASSERT leaves the whole test at the first failure, so config is dereferenced below only when
    // it holds a value. The cases after a failed one are then not run, and the trace names the one
    // that failed.
    ASSERT_TRUE(config.has_value()) << config.error().text;
    ASSERT_TRUE(config->LeaderElection.has_value());
    // Checked once, by the load.
    ASSERT_TRUE(config->Election.has_value());
    // Compares the whole vector, so the order of the endpoints in the file is part of what is
    // kept.
    EXPECT_EQ(config->Election->Endpoints, c.endpoints);
    EXPECT_EQ(config->Election->Key, c.key);
    EXPECT_EQ(config->Election->Ttl, c.ttl);
  }
}

// Without the key both members stay empty and the load still succeeds. This differs from the key
// written with no value, which counts as a present section and is refused for having no endpoint.
TEST(LeaderElectionSection, AbsentMeansNoElection) {
  auto config = LoadText("links: []\nlogLevel: info\n");
  ASSERT_TRUE(config.has_value());
  EXPECT_FALSE(config->LeaderElection.has_value());
  EXPECT_FALSE(config->Election.has_value());
}

// An unusable section fails the whole load; it is not treated like an absent one.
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
      {"ttl as a list", "leaderElection:\n  endpoints: [http://a:1]\n  key: k\n  ttl: [1s]\n",
       "config error: leaderElection: line 4: ttl must be a text"},
      {"endpoint as a mapping", "leaderElection:\n  endpoints:\n    - http://a:1\n    - {u: v}\n  key: k\n",
       "config error: leaderElection: line 4: an endpoint must be a text"},
      {"the first wrong value in file order", "leaderElection:\n  key: [k]\n  endpoints: x\n",
       "config error: leaderElection: line 2: key must be a text"},
      {"a wrong value wins over what the check finds", "leaderElection:\n  ttl: {a: 1}\n",
       "config error: leaderElection: line 2: ttl must be a text"},
      {"section through an alias to a list", "l: &l [a]\nleaderElection: *l\n",
       "config error: leaderElection: line 1: leaderElection must be a mapping"},
      {"section as a text", "leaderElection: yes\n",
       "config error: leaderElection: line 1: leaderElection must be a mapping"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadText(c.yaml);
    ASSERT_FALSE(config.has_value());
    // Only the beginning is compared, because some wanted texts stop after "does not parse: " and
    // leave the reason that follows open.
    EXPECT_TRUE(config.error().text.starts_with(c.want)) << config.error().text;
  }
}

// The section's wrong values are its own: they come after the file's
// other faults, which are told as before.
TEST(LeaderElectionSection, OtherFaultsComeFirst) {
  struct Case {
    std::string_view name, yaml, want;
  };
  const Case cases[] = {
      {"a wrong kind elsewhere", "links: 5\nleaderElection: {key: [k]}\n",
       "failed to load unmarshal configuration file: yaml: unmarshal errors:\n  line 1: cannot "
       "unmarshal !!int `5` into []appconfig.Link"},
      {"the obsolete list", "queries: [{cron: x}]\nleaderElection: {key: [k]}\n",
       "config error: queries should be renamed to links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = LoadText(c.yaml);
    ASSERT_FALSE(config.has_value());
    // The full text is compared here, not a prefix, so a section message appended after the other
    // fault would fail the case.
    EXPECT_EQ(config.error().text, c.want);
  }
}

// The endpoints are walked with the rest of the file: a password in one
// is scrubbed from the lines about the configuration.
TEST(LeaderElectionSection, EndpointPasswordsAreSecrets) {
  // The endpoint has a user and password but no path, so it passes the check and the load
  // succeeds.
  auto config = LoadText("leaderElection: {endpoints: ['http://u:s3cretpass@a:1'], key: k}\n");
  ASSERT_TRUE(config.has_value()) << config.error().text;
  // SecretsOf gets the same record table that the decoder uses, together with the loaded
  // configuration. The line to scrub holds the endpoint with /v3 added, so the password must be
  // found inside a longer URL than the configured one.
  const std::string line =
      plan::SecretsOf(appconfig::records::kAppConfig.type, &*config).Scrub("cannot reach http://u:s3cretpass@a:1/v3");
  // Asks only that the password is gone and leaves open what stands in its place.
  EXPECT_EQ(line.find("s3cretpass"), std::string::npos) << line;
}

// The checker hears of keys in the section that the service ignores, at
// their lines, and of a refused section at the line of its key.
TEST(LeaderElectionSection, InspectNamesItsKeysAndLines) {
  const std::string path = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(path,
                         "links: []\nleaderElection:\n  endpoints: [http://a:1]\n  Key: k\n"
                         "  tll: 3s\n");
  const Inspection in = Inspect(path);
  ASSERT_TRUE(in.failure.has_value());
  EXPECT_EQ(in.failure->text, "config error: leaderElection: empty key");
  // Line and text are joined into one string per finding, so that a mismatch prints both together.
  std::vector<std::string> got;
  for (const Finding& f : in.findings) got.push_back(std::to_string(f.line) + " " + f.text);
  const std::vector<std::string> want = {
      "4 key \"Key\" in the leaderElection section is not \"key\" (keys are case-sensitive): the "
      "service ignores it and its value",
      "5 unknown key \"tll\" in the leaderElection section (did you mean \"ttl\"?): the service "
      "ignores it and its value",
      "2 config error: leaderElection: empty key",
  };
  // Comparing whole vectors also fails on an extra finding or a changed order.
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace appconfig

#include "internal/plan/identity.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/appconfig/schema.h"
#include "tests/support/builders.h"

namespace plan {
namespace {

using testsupport::KivoTarget;
using testsupport::MakeLink;
using testsupport::MakeStat;
using testsupport::Node;

// Worked out once; a change here renames every series of every entry. (The
// link's changed once, when export targets gained "timeout".)
constexpr const char* kPinnedLink = "29a4ab71c0288129";
constexpr const char* kPinnedCallStat = "cc080b1a4670d0ab";

appconfig::Link Named(std::string id) {
  appconfig::Link link = MakeLink("http://prom:9090", "up", {KivoTarget("http://noc:8080")});
  link.Linkid = std::move(id);
  return link;
}

std::vector<std::string> Texts(const std::vector<Identity>& ids) {
  std::vector<std::string> out;
  for (const Identity& id : ids) out.push_back(id.Text());
  return out;
}

// The label value of an entry's series must not change from one build or
// one start to the next: a known entry gives a known text.
TEST(Identity, IsPinned) {
  const appconfig::Link link = Named("trunk-a");
  const std::vector<Identity> ids = Identities(std::vector{link, link});
  EXPECT_EQ(ids[0].Text(), kPinnedLink);
  EXPECT_EQ(ids[1].Text(), std::string(kPinnedLink) + "-2");
  EXPECT_EQ(Identities(std::vector{MakeStat("http://prom:9090", {Node("s", "a", "b", "c")}, {})})[0]
                .Text(),
            kPinnedCallStat);
}

// Adding, removing or moving other entries leaves an entry's identity as it
// is; any change of its own content gives another.
TEST(Identity, StableUnderOtherEntriesAndChangedByContent) {
  const std::vector<std::string> abc = Texts(Identities(std::vector{Named("a"), Named("b"), Named("c")}));
  EXPECT_EQ(Texts(Identities(std::vector{Named("c"), Named("a")})),
            (std::vector<std::string>{abc[2], abc[0]}));
  EXPECT_EQ(Texts(Identities(std::vector{Named("x"), Named("b"), Named("y"), Named("a")}))[1], abc[1]);

  struct Case {
    const char* name;
    void (*change)(appconfig::Link&);
  };
  const Case cases[] = {
      {"cron", [](appconfig::Link& l) { l.Cron = "@every 1m"; }},
      {"query", [](appconfig::Link& l) { l.Query = "down"; }},
      {"a text moved to the next field",
       [](appconfig::Link& l) {
         l.Linktype = l.Linkid + l.Linktype;
         l.Linkid.clear();
       }},
      {"target url", [](appconfig::Link& l) { l.ExportTargets[0].Url = "http://noc:8081"; }},
      {"target user", [](appconfig::Link& l) { l.ExportTargets[0].Auth.Username = "noc"; }},
      {"password file", [](appconfig::Link& l) { l.ExportTargets[0].Auth.PasswordFile = "/pw"; }},
      {"another target", [](appconfig::Link& l) { l.ExportTargets.push_back(l.ExportTargets[0]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appconfig::Link changed = Named("a");
    c.change(changed);
    EXPECT_NE(Identities(std::vector{changed})[0].Text(), abc[0]);
  }
}

// Passwords are no part of it, so that a label lets no one test guesses of
// a password; a new password keeps the identity.
TEST(Identity, PasswordsAreLeftOut) {
  appconfig::Link plain = Named("a");
  plain.Prometheus = "http://u:one@prom:9090";
  plain.ExportTargets[0].Auth = {"basic", "noc", "first"};
  appconfig::Link other = plain;
  other.Prometheus = "http://u:two@prom:9090";
  other.ExportTargets[0].Auth.Password = "second";
  const std::vector<Identity> ids = Identities(std::vector{plain, other});
  EXPECT_EQ(ids[0].hash, ids[1].hash);
  // Told apart by their order, as equal entries are.
  EXPECT_EQ(ids[0].ordinal, 1u);
  EXPECT_EQ(ids[1].ordinal, 2u);
  // The user in the address still counts.
  other.Prometheus = "http://v:two@prom:9090";
  EXPECT_NE(Identities(std::vector{other})[0].hash, ids[0].hash);
}

// Equal entries are numbered in file order, each hash on its own, and the
// kinds are apart: the first keeps the plain text.
TEST(Identity, EqualEntriesByTheirOrder) {
  const appconfig::Link a = Named("a"), b = Named("b");
  const std::vector<Identity> ids = Identities(std::vector{a, b, a, a, b});
  const std::vector<std::uint32_t> ordinals = {ids[0].ordinal, ids[1].ordinal, ids[2].ordinal,
                                               ids[3].ordinal, ids[4].ordinal};
  EXPECT_EQ(ordinals, (std::vector<std::uint32_t>{1, 1, 2, 3, 2}));
  EXPECT_EQ(ids[3].Text(), ids[0].Text() + "-3");
  EXPECT_EQ(ids[0].Text().size(), 16u);
  EXPECT_EQ(ids[0].Text().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(ContentHash("links", appconfig::records::kLink.type, &a),
            ContentHash("queries", appconfig::records::kLink.type, &a));
}

}  // namespace
}  // namespace plan

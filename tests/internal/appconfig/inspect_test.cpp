/*
 * Checks what Inspect reports about a YAML file: the line, kind and text of each finding, and
 * whether the file is refused. Each table case then goes through Load as well, so that the two
 * must agree on acceptance and on the failure message. Findings are compared by index, which makes
 * their order part of what is tested. The remaining tests cover columns, findings about a path as
 * a whole, and the located tree that leads from decoded entries back to source lines.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "internal/appconfig/load.h"
#include "tests/support/process.h"

namespace appconfig {
namespace {

using Kind = Finding::Kind;

// Holds what the table compares for one finding. The column is left out here and has its own test
// below.
struct Want {
  std::uint32_t line;
  Kind kind;
  std::string text;
};

// Gives the findings as "line:column text", one per line, for the message printed when their
// number is wrong.
std::string Show(const std::vector<Finding>& findings) {
  std::string out;
  for (const Finding& f : findings) {
    out += std::to_string(f.line) + ":" + std::to_string(f.column) + " " + f.text + "\n";
  }
  return out;
}

// What the loader finds, where: the decoder's own findings (every key it
// skips and every fault that refuses the file) and the loader's.
TEST(Inspect, FindingsWithTheirPlaces) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string ignored = ": the service ignores it and its value";
  const std::string decode = "failed to load unmarshal configuration file: ";
  struct Case {
    std::string name, yaml;
    std::vector<Want> want;
    // Off by default, so only the cases that refuse the file need to spell it out.
    bool refused = false;
  };
  const Case kCases[] = {
      {"clean", "links:\n  - cron: x\n", {}},
      {"unknown key with a likely meaning", "links:\n  - cron: x\n    quer: up\n",
       {{3, Kind::kUnknownKey,
         "unknown key \"quer\" in a links entry (did you mean \"query\"?)" + ignored}}},
      {"key in other letter case", "Links: []\ncallStats:\n  - nodes:\n      - siteUuid: a\n",
       {{1, Kind::kWrongCase,
         "key \"Links\" at the top level is not \"links\" (keys are case-sensitive)" + ignored},
        {4, Kind::kWrongCase,
         "key \"siteUuid\" in a callStats node is not \"siteuuid\" (keys are case-sensitive)" +
             ignored}}},
      {"a key given twice", "links:\n  - cron: a\n    query: q\n    cron: b\n",
       {{4, Kind::kDuplicateKey,
         "key \"cron\" is given twice in a links entry: the service takes the later value and "
         "ignores the earlier one"}}},
      // A merge may set a key the mapping sets too: that is what merges are for.
      {"a merged key set again", "links:\n  - &a {cron: a}\n  - <<: *a\n    cron: b\n", {}},
      {"a top-level key that holds anchors",
       "x-targets: &noc [{type: http}]\nlinks:\n  - exportTargets: *noc\n",
       {{1, Kind::kAnchorsOnly,
         "key \"x-targets\" at the top level is not a setting: the service ignores it; its "
         "anchors serve the aliases"}}},
      {"a nested unknown key with an anchor is still unknown",
       "links:\n  - x: &a 1\n    cron: *a\n",
       {{2, Kind::kUnknownKey, "unknown key \"x\" in a links entry" + ignored}}},
      {"log level", "logLevel: warning\n",
       {{1, Kind::kLogLevel,
         "logLevel \"warning\" is not one of debug, info, warn, error (did you mean \"warn\"?): "
         "the service logs at info"}}},
      // Refused: each value of the wrong kind at the place it is written,
      // an alias at the alias rather than at its anchor.
      {"wrong kinds", "links:\n  - cron: &s text\n    exportTargets: *s\nlogLevel: [x]\n",
       {{3, Kind::kWrongKind,
         decode + "yaml: unmarshal errors: line 2: cannot unmarshal !!str `text` into "
                  "[]appconfig.ExportTarget"},
        {4, Kind::kWrongKind,
         decode + "yaml: unmarshal errors: line 4: cannot unmarshal !!seq into string"}},
       true},
      {"syntax", "links:\n  - cron: x\n   bad: [\n",
       {{3, Kind::kSyntax, decode + "yaml: line 3: did not find expected '-' indicator"}}, true},
      {"unknown anchor at the alias", "links:\n  - cron: x\n    query: *nowhere\n",
       {{3, Kind::kAnchor, decode + "yaml: unknown anchor 'nowhere' referenced"}}, true},
      {"bad merge", "links:\n  - <<: 1\n",
       {{2, Kind::kMerge, decode + "yaml: map merge requires map or sequence of maps as the value"}},
       true},
      {"obsolete layout", "links: []\nqueries:\n  - cron: x\n",
       {{2, Kind::kObsolete, "config error: queries should be renamed to links"}}, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // One path serves all cases, so each case overwrites the file of the one before.
    const std::string path = dir + "/c.yaml";
    testsupport::WriteFile(path, c.yaml);
    const Inspection in = Inspect(path);
    // Ignored keys, duplicates and an unknown log level are findings without a failure; the file
    // still loads.
    EXPECT_EQ(in.failure.has_value(), c.refused);
    // Stops before the loop, which would otherwise index past the end if there were fewer findings
    // than expected.
    ASSERT_EQ(in.findings.size(), c.want.size()) << Show(in.findings);
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      const Finding& f = in.findings[i];
      EXPECT_EQ(f.file, path);
      EXPECT_EQ(f.line, c.want[i].line);
      EXPECT_EQ(f.kind, c.want[i].kind);
      EXPECT_EQ(f.text, c.want[i].text);
      // The flag belongs to the case, so within one case either all findings refuse the file or
      // none do. A file that mixes both sorts does not fit this table.
      EXPECT_EQ(f.Refuses(), c.refused);
    }
    // The loader the service uses fails with the same message.
    auto loaded = Load(path);
    ASSERT_EQ(!loaded, c.refused);
    if (c.refused) {
      // Compares the failure as a whole, not the single findings: "wrong kinds" yields two
      // findings but only one failure.
      EXPECT_EQ(loaded.error().text, in.failure->text);
    }
  }
}

TEST(Inspect, ColumnsAndWholeFileFindings) {
  const std::string dir = testsupport::MakeTempDir();
  const std::string path = dir + "/c.yaml";
  // Columns count from 1. The dash is in column 3, the brace in 5 and "cron" starts in 6; after
  // the comma in 13 and two spaces, "Cron" starts in 16.
  testsupport::WriteFile(path, "links:\n  - {cron: x,  Cron: y}\n");
  const Inspection in = Inspect(path);
  ASSERT_EQ(in.findings.size(), 1u);
  EXPECT_EQ(in.findings[0].column, 16u);

  // A directory gives a finding but no failure, in line with Load, which accepts it as an empty
  // configuration.
  const Inspection directory = Inspect(dir);
  ASSERT_EQ(directory.findings.size(), 1u);
  EXPECT_EQ(directory.findings[0].kind, Kind::kDirectory);
  EXPECT_FALSE(directory.failure);

  const Inspection missing = Inspect(dir + "/missing.yaml");
  ASSERT_EQ(missing.findings.size(), 1u);
  EXPECT_EQ(missing.findings[0].kind, Kind::kUnreadable);
  EXPECT_EQ(missing.findings[0].line, 0u);
  EXPECT_EQ(missing.findings[0].text, missing.failure->text);
}

// The places line up with the decoded lists, through merges and aliases.
TEST(Inspect, PlacesOfEntriesAndKeys) {
  const std::string path = testsupport::MakeTempDir() + "/c.yaml";
  testsupport::WriteFile(path,
                         "links:\n"                       // 1
                         "  - &a\n"                       // 2
                         "    cron: x\n"                  // 3
                         "    exportTargets: &t\n"        // 4
                         "      - {type: http}\n"         // 5
                         "  - <<: *a\n"                   // 6
                         "    cron: y\n"                  // 7
                         "callStats:\n"                   // 8
                         "  - exportTargets: *t\n");      // 9
  const Inspection in = Inspect(path);
  ASSERT_FALSE(in.failure);
  ASSERT_EQ(in.config.Links.size(), 2u);
  const auto* second = in.located.Item("links", 1);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->line(), 6u);
  EXPECT_EQ(second->KeyLine("cron"), 7u);
  EXPECT_EQ(second->KeyLine("exportTargets"), 4u);  // merged from the first
  ASSERT_NE(second->Item("exportTargets", 0), nullptr);
  EXPECT_EQ(second->Item("exportTargets", 0)->LineOf("type"), 5u);
  const auto* calls = in.located.Item("callStats", 0);
  ASSERT_NE(calls, nullptr);
  EXPECT_EQ(calls->KeyLine("exportTargets"), 9u);
  EXPECT_EQ(calls->Item("exportTargets", 0)->line(), 5u);
  // An index past the last entry gives null, so a caller has to check before using the result.
  EXPECT_EQ(in.located.Item("links", 2), nullptr);
}

}  // namespace
}  // namespace appconfig

#include "internal/appconfig/decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "tests/internal/appconfig/dump.h"
#include "tests/support/status.h"

using testsupport::IsOk;

namespace appconfig {
namespace {

using testing::Dump;

struct Case {
  std::string_view name;
  std::string_view yaml;
  std::string_view want;  // Dump of the configuration, or the error text
  bool fails = false;
};

void Check(const Case& c) {
  SCOPED_TRACE(c.name);
  auto got = Decode(c.yaml);
  if (c.fails) {
    ASSERT_FALSE(got.has_value()) << Dump(*got);
    EXPECT_EQ(got.error().text, c.want);
  } else {
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(Dump(*got), c.want);
  }
}

constexpr Case kStreamCases[] = {
    {"empty file", "", ""},
    {"only comments", "# nothing here\n\n   # still nothing\n", ""},
    {"null document ~", "~\n", ""},
    {"null document word", "--- null\n", ""},
    {"empty document", "---\n...\n", ""},
    {"utf-8 byte-order mark", "\xEF\xBB\xBF" "logLevel: warn\n",
     "logLevel=warn\n"},
    {"second document ignored, even with queries",
     "logLevel: info\n---\nqueries:\n  - cron: x\n", "logLevel=info\n"},
    {"second document's syntax never read", "logLevel: info\n--- [\n",
     "logLevel=info\n"},
};

TEST(Decode, Streams) {
  for (const auto& c : kStreamCases) Check(c);
}

TEST(Decode, Utf16WithByteOrderMark) {
  const std::string_view ascii = "logLevel: debug\nlinks:\n  - linkid: a\n";
  for (bool big_endian : {false, true}) {
    SCOPED_TRACE(big_endian ? "UTF-16BE" : "UTF-16LE");
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : ascii) {
      bytes += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    }
    auto got = Decode(bytes);
    ASSERT_TRUE(IsOk(got));
    EXPECT_EQ(Dump(*got), "links[0]\nlinks[0].linkid=a\nlogLevel=debug\n");
  }
}

constexpr Case kKeyCases[] = {
    {"keys of other letter case are ignored at every level",
     "Links:\n  - linkid: a\n"
     "links:\n"
     "  - Linkid: b\n"
     "    siteUuid: c\n"
     "    exporttargets: [{type: http}]\n"
     "    exportTargets:\n"
     "      - Type: http\n"
     "        auth: {Type: basic, username: u}\n"
     "callstats: [{cron: x}]\n"
     "LogLevel: debug\n",
     "links[0]\nlinks[0].exportTargets[0]\n"
     "links[0].exportTargets[0].auth.username=u\n"},
    {"unknown keys and everything under them are ignored",
     "version: 3\n"
     "extra: {links: [{linkid: no}], deep: [[[1]]]}\n"
     "links:\n"
     "  - linkid: a\n"
     "    colour: blue\n"
     "    exportTargets:\n"
     "      - type: http\n"
     "        retries: [1, 2]\n"
     "        auth: {type: basic, realm: x}\n"
     "callStats:\n"
     "  - nodes:\n"
     "      - siteuuid: s\n"
     "        weight: {a: b}\n",
     "links[0]\nlinks[0].linkid=a\nlinks[0].exportTargets[0]\n"
     "links[0].exportTargets[0].type=http\n"
     "links[0].exportTargets[0].auth.type=basic\n"
     "callStats[0]\ncallStats[0].nodes[0]\ncallStats[0].nodes[0].siteuuid=s\n"},
    {"quoted and tagged keys match by their text",
     "\"logLevel\": error\n'links': [{!!str linkid: a}]\n",
     "links[0]\nlinks[0].linkid=a\nlogLevel=error\n"},
    {"non-scalar keys are ignored with their values",
     "? [links]\n: {linkid: a}\n? {a: b}\n: 1\nlogLevel: info\n",
     "logLevel=info\n"},
    {"a later text wins", "logLevel: debug\nlogLevel: error\n",
     "logLevel=error\n"},
    {"a later null text empties it", "logLevel: debug\nlogLevel:\n", ""},
    {"a later list replaces the earlier one",
     "links: [{linkid: a}, {linkid: b}]\nlinks: [{linkid: c}]\n",
     "links[0]\nlinks[0].linkid=c\n"},
    {"a later null list empties it", "links: [{linkid: a}]\nlinks: ~\n", ""},
    {"a later auth sets only its own keys",
     "links:\n"
     "  - exportTargets:\n"
     "      - auth: {type: basic, username: u, password: p}\n"
     "        auth: {password: q}\n",
     "links[0]\nlinks[0].exportTargets[0]\n"
     "links[0].exportTargets[0].auth.type=basic\n"
     "links[0].exportTargets[0].auth.username=u\n"
     "links[0].exportTargets[0].auth.password=q\n"},
    {"an export target's timeout is a text as written",
     "links:\n"
     "  - exportTargets:\n"
     "      - {type: http, timeout: 30s}\n"
     "      - {type: http, timeout: 30}\n"
     "      - {type: http, timeout: ~}\n"
     "      - {type: http, Timeout: 30s}\n",
     "links[0]\nlinks[0].exportTargets[0]\n"
     "links[0].exportTargets[0].type=http\n"
     "links[0].exportTargets[0].timeout=30s\n"
     "links[0].exportTargets[1]\n"
     "links[0].exportTargets[1].type=http\n"
     "links[0].exportTargets[1].timeout=30\n"
     "links[0].exportTargets[2]\n"
     "links[0].exportTargets[2].type=http\n"
     "links[0].exportTargets[3]\n"
     "links[0].exportTargets[3].type=http\n"},
    {"a later null auth empties the record",
     "links:\n"
     "  - exportTargets:\n"
     "      - auth: {type: basic, username: u}\n"
     "        auth:\n"
     "        name: kivo\n",
     "links[0]\nlinks[0].exportTargets[0]\n"
     "links[0].exportTargets[0].name=kivo\n"},
};

TEST(Decode, Keys) {
  for (const auto& c : kKeyCases) Check(c);
}

constexpr Case kScalarCases[] = {
    {"plain scalars stay as written",
     "links:\n"
     "  - linkid: 007\n"
     "    linktype: yes\n"
     "    source: 1.50\n"
     "    dest: 2024-05-01\n"
     "    cron: 0x1F\n"
     "    query: .inf\n"
     "    siteuuid: 1_000\n"
     "    prometheus: off\n",
     "links[0]\nlinks[0].cron=0x1F\nlinks[0].prometheus=off\n"
     "links[0].query=.inf\nlinks[0].siteuuid=1_000\nlinks[0].linkid=007\n"
     "links[0].linktype=yes\nlinks[0].source=1.50\n"
     "links[0].dest=2024-05-01\n"},
    {"plain null forms give the empty text",
     "links:\n"
     "  - linkid:\n"
     "    linktype: ~\n"
     "    source: null\n"
     "    dest: Null\n"
     "    cron: NULL\n"
     "    query: !!null x\n"
     "    siteuuid: nULL\n",
     "links[0]\nlinks[0].siteuuid=nULL\n"},
    {"quoted null forms are texts",
     "links:\n"
     "  - linkid: 'null'\n"
     "    linktype: \"~\"\n"
     "    source: ''\n"
     "    dest: 'NULL'\n"
     "    cron: !!str ~\n",
     "links[0]\nlinks[0].cron=~\nlinks[0].linkid=null\nlinks[0].linktype=~\n"
     "links[0].dest=NULL\n"},
    {"quoting, escapes and block scalars",
     "links:\n"
     "  - query: 'sum(rate(x{job=''a''}[5m]))'\n"
     "    linkid: \"tab\\there \\u00e9\"\n"
     "    source: |\n"
     "      two\n"
     "      lines\n"
     "    dest: >-\n"
     "      folded\n"
     "      text\n"
     "    cron: '0 */5 * * * *'\n",
     "links[0]\nlinks[0].cron=0 */5 * * * *\n"
     "links[0].query=sum(rate(x{job='a'}[5m]))\n"
     "links[0].linkid=tab\there \xC3\xA9\n"
     "links[0].source=two\nlines\n\n"
     "links[0].dest=folded text\n"},
    {"explicitly tagged scalars keep their text",
     "logLevel: !!int debug\n", "logLevel=debug\n"},
};

TEST(Decode, Scalars) {
  for (const auto& c : kScalarCases) Check(c);
}

constexpr Case kNullCases[] = {
    {"null lists are empty",
     "queries:\nlinks: ~\ncallStats: null\n", ""},
    {"null list inside a record", "links:\n  - exportTargets:\n    linkid: a\n",
     "links[0]\nlinks[0].linkid=a\n"},
    {"null list items are empty records",
     "links:\n  -\n  - ~\n  - linkid: a\n",
     "links[0]\nlinks[1]\nlinks[2]\nlinks[2].linkid=a\n"},
    {"null record", "links: [{exportTargets: [{auth: ~, name: kivo}]}]\n",
     "links[0]\nlinks[0].exportTargets[0]\n"
     "links[0].exportTargets[0].name=kivo\n"},
    {"empty collections", "links: []\ncallStats: [{nodes: [], exportTargets: []}]\n",
     "callStats[0]\n"},
};

TEST(Decode, Nulls) {
  for (const auto& c : kNullCases) Check(c);
}

constexpr Case kAliasCases[] = {
    {"alias of a list, a record and a scalar",
     "base: &b {type: http, name: kivo}\n"
     "site: &s abc\n"
     "links:\n"
     "  - exportTargets: &t [*b]\n"
     "    siteuuid: *s\n"
     "callStats:\n"
     "  - exportTargets: *t\n"
     "    nodes: [{siteuuid: *s}]\n",
     "links[0]\nlinks[0].siteuuid=abc\nlinks[0].exportTargets[0]\n"
     "links[0].exportTargets[0].type=http\n"
     "links[0].exportTargets[0].name=kivo\n"
     "callStats[0]\ncallStats[0].exportTargets[0]\n"
     "callStats[0].exportTargets[0].type=http\n"
     "callStats[0].exportTargets[0].name=kivo\n"
     "callStats[0].nodes[0]\ncallStats[0].nodes[0].siteuuid=abc\n"},
    {"alias as a key", "k: &k logLevel\n*k : debug\n", "logLevel=debug\n"},
    {"merge of a mapping",
     "links:\n  - <<: {cron: a, linkid: b}\n    dest: c\n",
     "links[0]\nlinks[0].cron=a\nlinks[0].linkid=b\nlinks[0].dest=c\n"},
    {"merge takes effect at its place among the keys",
     "base: &b {cron: merged, source: merged}\n"
     "links:\n"
     "  - cron: own\n"
     "    <<: *b\n"
     "    source: own\n",
     "links[0]\nlinks[0].cron=merged\nlinks[0].source=own\n"},
    {"merge sequence applied from its last mapping to its first",
     "a: &a {cron: a}\n"
     "b: &b {cron: b, linkid: b}\n"
     "c: &c {cron: c, linkid: c, dest: c}\n"
     "links:\n  - <<: [*a, *b, *c]\n",
     "links[0]\nlinks[0].cron=a\nlinks[0].linkid=b\nlinks[0].dest=c\n"},
    {"merge into a nested record keeps its other keys",
     "creds: &creds {username: u, password: p}\n"
     "links:\n"
     "  - exportTargets:\n"
     "      - auth:\n"
     "          type: basic\n"
     "          <<: *creds\n",
     "links[0]\nlinks[0].exportTargets[0]\n"
     "links[0].exportTargets[0].auth.type=basic\n"
     "links[0].exportTargets[0].auth.username=u\n"
     "links[0].exportTargets[0].auth.password=p\n"},
    {"merge of a mapping that merges", 
     "a: &a {cron: a, source: a}\n"
     "b: &b {<<: *a, cron: b}\n"
     "logLevel: info\n"
     "<<: {links: [{<<: *b}]}\n",
     "links[0]\nlinks[0].cron=b\nlinks[0].source=a\nlogLevel=info\n"},
    {"quoted << is an ordinary (unknown) key",
     "links:\n  - '<<': {cron: a}\n", "links[0]\n"},
    {"empty merge sequence", "links:\n  - <<: []\n    cron: a\n",
     "links[0]\nlinks[0].cron=a\n"},
    {"merge under an unknown key is not looked at",
     "extra: {<<: 5}\nlogLevel: info\n", "logLevel=info\n"},
};

TEST(Decode, AnchorsAliasesAndMerges) {
  for (const auto& c : kAliasCases) Check(c);
}

constexpr Case kWrongKindCases[] = {
    {"top-level sequence", "- a\n- b\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!seq into appconfig.AppConfig",
     true},
    {"top-level scalar", "hello\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!str `hello` into appconfig.AppConfig",
     true},
    {"top-level quoted empty text", "''\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!str `` into appconfig.AppConfig",
     true},
    {"mapping for a list, on the line where it starts",
     "logLevel: info\nlinks:\n  cron: x\n",
     "yaml: unmarshal errors:\n"
     "  line 3: cannot unmarshal !!map into []appconfig.Link",
     true},
    {"resolved tags of plain scalars",
     "queries: 007\nlinks: 1.50\ncallStats: yes\n"
     "links: 2024-05-01\nlinks: '007'\nlinks: -0x1f\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!int `007` into []appconfig.QueryDepricated\n"
     "  line 2: cannot unmarshal !!float `1.50` into []appconfig.Link\n"
     "  line 3: cannot unmarshal !!bool `yes` into []appconfig.CallStat\n"
     "  line 4: cannot unmarshal !!str `2024-05-01` into []appconfig.Link\n"
     "  line 5: cannot unmarshal !!str `007` into []appconfig.Link\n"
     "  line 6: cannot unmarshal !!int `-0x1f` into []appconfig.Link",
     true},
    {"written tags are shown",
     "links: !!binary aGVsbG8=\ncallStats: !custom {a: 1}\nqueries: !!seq {a: 1}\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!binary `aGVsbG8=` into []appconfig.Link\n"
     "  line 2: cannot unmarshal !custom into []appconfig.CallStat\n"
     "  line 3: cannot unmarshal !!seq into []appconfig.QueryDepricated",
     true},
    {"ten bytes shown whole, eleven cut to seven and dots",
     "links: abcdefghij\ncallStats: abcdefghijk\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!str `abcdefghij` into []appconfig.Link\n"
     "  line 2: cannot unmarshal !!str `abcdefg...` into []appconfig.CallStat",
     true},
    {"texts that get collections", "logLevel: {a: b}\nlogLevel: [a]\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!map into string\n"
     "  line 2: cannot unmarshal !!seq into string",
     true},
    {"a timeout that is no text",
     "links:\n  - exportTargets:\n      - timeout: {seconds: 30}\n      - timeout: [30s]\n",
     "yaml: unmarshal errors:\n"
     "  line 3: cannot unmarshal !!map into string\n"
     "  line 4: cannot unmarshal !!seq into string",
     true},
    {"every record and list of the schema, in document order",
     "links:\n"
     "  - x\n"
     "  - exportTargets: [y]\n"
     "  - exportTargets: [{auth: [z]}]\n"
     "callStats:\n"
     "  - nodes: n\n"
     "  - nodes: [[1]]\n"
     "  - exportTargets: {a: b}\n"
     "  - w\n"
     "queries: [q]\n",
     "yaml: unmarshal errors:\n"
     "  line 2: cannot unmarshal !!str `x` into appconfig.Link\n"
     "  line 3: cannot unmarshal !!bool `y` into appconfig.ExportTarget\n"
     "  line 4: cannot unmarshal !!seq into appconfig.Auth\n"
     "  line 6: cannot unmarshal !!bool `n` into []appconfig.CallStatNode\n"
     "  line 7: cannot unmarshal !!seq into appconfig.CallStatNode\n"
     "  line 8: cannot unmarshal !!map into []appconfig.ExportTarget\n"
     "  line 9: cannot unmarshal !!str `w` into appconfig.CallStat\n"
     "  line 10: cannot unmarshal !!str `q` into appconfig.QueryDepricated",
     true},
    {"an aliased value is reported at its anchor's line, once per use",
     "bad: &bad hello\n"
     "links: *bad\n"
     "callStats: *bad\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!str `hello` into []appconfig.Link\n"
     "  line 1: cannot unmarshal !!str `hello` into []appconfig.CallStat",
     true},
    {"a value longer than ten bytes is cut by bytes",
     "links: \"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\"\n",
     "yaml: unmarshal errors:\n"
     "  line 1: cannot unmarshal !!str `\xC3\xA9\xC3\xA9\xC3\xA9\xC3...` into "
     "[]appconfig.Link",
     true},
};

TEST(Decode, WrongKindsAreCollected) {
  for (const auto& c : kWrongKindCases) Check(c);
}

constexpr Case kFatalCases[] = {
    {"syntax fault after a wrong kind",
     "links: x\nlogLevel: a: b\n",
     "yaml: line 2: mapping values are not allowed in this context", true},
    {"syntax fault without a line", "logLevel: \xFF\n",
     "yaml: invalid leading UTF-8 octet", true},
    {"alias before its anchor", "links: *t\nt: &t []\n",
     "yaml: unknown anchor 't' referenced", true},
    {"alias inside its own anchor", "links: &l [{<<: *l}]\n",
     "yaml: anchor 'l' value contains itself", true},
    {"merge of a scalar", "links:\n  - <<: 5\n",
     "yaml: map merge requires map or sequence of maps as the value", true},
    {"merge of null", "<<: ~\n",
     "yaml: map merge requires map or sequence of maps as the value", true},
    {"merge sequence holding a scalar", "a: &a {}\n<<: [*a, x]\n",
     "yaml: map merge requires map or sequence of maps as the value", true},
    {"merge sequence holding a sequence", "<<: [[{}]]\n",
     "yaml: map merge requires map or sequence of maps as the value", true},
    {"merge of an alias of a sequence", "s: &s [{}]\n<<: [*s]\n",
     "yaml: map merge requires map or sequence of maps as the value", true},
};

TEST(Decode, FaultsStopDecoding) {
  for (const auto& c : kFatalCases) Check(c);
}

// The complete example file of the configuration's documentation.
constexpr std::string_view kExampleFile = R"(logLevel: info
links:
  - cron: '0 */5 * * * *'
    prometheus: http://127.0.0.1:9090
    query: link_state{link='trunk-a'}
    siteuuid: 0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e
    linkid: trunk-a
    linktype: sip
    source: edge-1
    dest: core-1
    exportTargets: &noc
      - type: http
        url: http://127.0.0.1:8080
        method: post
        name: kivo
callStats:
  - cron: '@every 1m'
    prometheus: http://127.0.0.1:9090
    source: site-calls
    exportTargets: *noc
    nodes:
      - siteuuid: 0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e
        numberofactivecalls: sum(active_calls)
        numberofcalls: sum(calls_total)
        condition: max(site_condition)
)";

TEST(Decode, CompleteExampleFile) {
  auto got = Decode(kExampleFile);
  ASSERT_TRUE(IsOk(got));
  const ExportTarget noc{.Type = "http",
                         .Url = "http://127.0.0.1:8080",
                         .Method = "post",
                         .Name = "kivo",
                         .Auth = {}};
  EXPECT_EQ(got->LogLevel, "info");
  EXPECT_TRUE(got->QueriesDepricated.empty());
  ASSERT_EQ(got->Links.size(), 1u);
  const Link& link = got->Links[0];
  EXPECT_EQ(link.Cron, "0 */5 * * * *");
  EXPECT_EQ(link.Prometheus, "http://127.0.0.1:9090");
  EXPECT_EQ(link.Query, "link_state{link='trunk-a'}");
  EXPECT_EQ(link.Siteuuid, "0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e");
  EXPECT_EQ(link.Linkid, "trunk-a");
  EXPECT_EQ(link.Linktype, "sip");
  EXPECT_EQ(link.Source, "edge-1");
  EXPECT_EQ(link.Dest, "core-1");
  ASSERT_EQ(got->CallStats.size(), 1u);
  const CallStat& calls = got->CallStats[0];
  EXPECT_EQ(calls.Cron, "@every 1m");
  EXPECT_EQ(calls.Prometheus, "http://127.0.0.1:9090");
  EXPECT_EQ(calls.Source, "site-calls");
  ASSERT_EQ(calls.Nodes.size(), 1u);
  EXPECT_EQ(calls.Nodes[0].Siteuuid, "0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e");
  EXPECT_EQ(calls.Nodes[0].Numberofactivecalls, "sum(active_calls)");
  EXPECT_EQ(calls.Nodes[0].Numberofcalls, "sum(calls_total)");
  EXPECT_EQ(calls.Nodes[0].Condition, "max(site_condition)");
  for (const auto* targets : {&link.ExportTargets, &calls.ExportTargets}) {
    ASSERT_EQ(targets->size(), 1u);
    const ExportTarget& t = (*targets)[0];
    EXPECT_EQ(t.Type, noc.Type);
    EXPECT_EQ(t.Url, noc.Url);
    EXPECT_EQ(t.Method, noc.Method);
    EXPECT_EQ(t.Name, noc.Name);
    EXPECT_EQ(t.Auth.Type, "");
    EXPECT_EQ(t.Auth.Username, "");
    EXPECT_EQ(t.Auth.Password, "");
  }
}

// Bad input of the kinds a damaged or hostile file holds: each ends with one
// error (or, where the rules allow it, a result) and never with a crash.

TEST(DecodeBadInput, TenMegabytesOfRandomBytes) {
  std::mt19937_64 rng(20240501);
  std::string bytes(10 << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  auto got = Decode(bytes);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text.starts_with("yaml: ")) << got.error().text;
  EXPECT_EQ(got.error().text.find('\n'), std::string::npos) << got.error().text;
}

// Ten levels of ten aliases each: 10^9 values once expanded.
std::string AliasBomb(std::string_view leaf, std::string_view use) {
  std::string yaml = "l0: &l0 " + std::string(leaf) + "\n";
  for (int level = 1; level < 10; ++level) {
    const std::string prev = "*l" + std::to_string(level - 1);
    yaml += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " " +
            (use == "merge" ? "{<<: [" : "[");
    for (int i = 0; i < 10; ++i) yaml += (i ? ", " : "") + prev;
    yaml += use == "merge" ? "]}\n" : "]\n";
  }
  return yaml;
}

TEST(DecodeBadInput, AliasBombs) {
  // The ten items of l9 are aliases of l8, a list written on line 9.
  std::string kTenWrongLinks = "yaml: unmarshal errors:";
  for (int i = 0; i < 10; ++i) {
    kTenWrongLinks += "\n  line 9: cannot unmarshal !!seq into appconfig.Link";
  }
  struct BombCase {
    std::string_view name;
    std::string yaml;
    std::string want;
    bool fails;
  };
  const BombCase kCases[] = {
      {"merged into a link", AliasBomb("{cron: x}", "merge") + "links:\n  - <<: *l9\n",
       "yaml: document contains excessive aliasing", true},
      {"merged wrong kinds", AliasBomb("{cron: [x]}", "merge") + "links:\n  - <<: *l9\n",
       "yaml: document contains excessive aliasing", true},
      {"nested lists under a known key stop at the first wrong kinds",
       AliasBomb("[x]", "list") + "links: *l9\n", kTenWrongLinks, true},
      {"under an unknown key nothing is expanded", AliasBomb("{cron: x}", "merge"),
       "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.yaml);
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text, c.want);
    } else {
      ASSERT_TRUE(IsOk(got));
      EXPECT_EQ(Dump(*got), c.want);
    }
  }
}

TEST(DecodeBadInput, OrdinaryReuseOfAnchorsIsNotExcessive) {
  // 10,000 links sharing one list of 5 targets with credentials: about
  // 900,000 values once expanded, from a document of about 60,000.
  std::string yaml = "targets: &t\n";
  for (int i = 0; i < 5; ++i) {
    yaml += "  - {type: http, url: 'http://h" + std::to_string(i) +
            "', method: post, name: kivo, auth: {type: basic, username: u, "
            "password: p}}\n";
  }
  yaml += "links:\n";
  for (int i = 0; i < 10'000; ++i) {
    yaml += "  - {linkid: l" + std::to_string(i) + ", exportTargets: *t}\n";
  }
  auto got = Decode(yaml);
  ASSERT_TRUE(IsOk(got));
  ASSERT_EQ(got->Links.size(), 10'000u);
  EXPECT_EQ(got->Links[9999].ExportTargets.size(), 5u);
  EXPECT_EQ(got->Links[9999].ExportTargets[4].Url, "http://h4");
  EXPECT_EQ(got->Links[9999].ExportTargets[4].Auth.Password, "p");
}

// A text anchored once and aliased `uses` times as the query of as many
// links, in a file padded with a comment to at least `file_size` bytes.
std::string AliasedText(std::size_t text_size, int uses, std::size_t file_size = 0) {
  std::string yaml = "s: &s " + std::string(text_size, 'x') + "\nlinks:\n";
  for (int i = 0; i < uses; ++i) yaml += "  - {cron: x, query: *s}\n";
  if (yaml.size() < file_size) yaml += "#" + std::string(file_size - yaml.size(), 'p') + "\n";
  return yaml;
}

// Records that aliases append to lists: `uses` aliases of an empty mapping.
std::string AliasedRecords(int uses) {
  std::string yaml = "e: &e {}\nlinks: [";
  for (int i = 0; i < uses; ++i) yaml += i ? ",*e" : "*e";
  return yaml + "]\n";
}

std::string OverBudget(std::uint64_t budget) {
  return "yaml: document contains excessive aliasing: aliases copy more than " +
         std::to_string(budget) + " bytes";
}

// Alias expansion is bounded by the bytes it copies: at least 64 MiB, and 64
// times the file's size for larger files. Visits alone would let 300
// aliases of a 1 MiB text through.
TEST(DecodeBadInput, AliasesAreBoundedByTheBytesTheyCopy) {
  constexpr std::uint64_t kFloor = 64u << 20;
  constexpr std::size_t kMiB = 1 << 20;
  struct BudgetCase {
    std::string_view name;
    std::string yaml;
    bool fails;
  };
  const BudgetCase kCases[] = {
      {"300 aliases of 1 MiB", AliasedText(kMiB, 300), true},
      {"60 aliases of 1 MiB stay under the floor", AliasedText(kMiB, 60), false},
      {"a 2 MiB file may copy 100 MiB", AliasedText(kMiB, 100, 2 * kMiB), false},
      {"a 2 MiB file may not copy 130 MiB", AliasedText(kMiB, 130, 2 * kMiB), true},
      {"400,000 aliased records", AliasedRecords(400'000), true},
      {"written out, the same records cost nothing", "links: [" + [] {
         std::string items;
         for (int i = 0; i < 400'000; ++i) items += i ? ",{}" : "{}";
         return items;
       }() + "]\n",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto got = Decode(c.yaml);
    if (c.fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text,
                OverBudget(std::max<std::uint64_t>(kFloor, 64 * c.yaml.size())));
      // It stops at the budget instead of copying everything first.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    } else {
      EXPECT_TRUE(got.has_value()) << got.error().text;
    }
  }
}

std::string MillionDeep(std::string_view key) {
  constexpr std::size_t kDepth = 1'000'000;
  std::string yaml = std::string(key) + ":\n";
  yaml.reserve(yaml.size() + 2 * kDepth + 2);
  for (std::size_t i = 0; i < kDepth; ++i) yaml += "- ";
  return yaml + "x\n";
}

TEST(DecodeBadInput, MillionDeepNesting) {
  auto known = Decode(MillionDeep("links"));
  ASSERT_FALSE(known.has_value());
  EXPECT_EQ(known.error().text,
            "yaml: unmarshal errors:\n"
            "  line 2: cannot unmarshal !!seq into appconfig.Link");

  auto unknown = Decode(MillionDeep("unknown"));
  ASSERT_TRUE(IsOk(unknown));
  EXPECT_EQ(Dump(*unknown), "");

  const std::string flow = "links: " + std::string(1'000'000, '[') +
                           std::string(1'000'000, ']') + "\n";
  auto deep_flow = Decode(flow);
  ASSERT_FALSE(deep_flow.has_value());
  EXPECT_EQ(deep_flow.error().text,
            "yaml: line 1: exceeded max flow nesting depth of 100");
}

TEST(DecodeBadInput, LongMergeChainDecodesWithoutRecursion) {
  // Each anchor merges the one before it: a chain 100,000 merges long.
  constexpr int kChain = 100'000;
  std::string yaml = "a0: &a0 {cron: first, linkid: first}\n";
  for (int i = 1; i < kChain; ++i) {
    yaml += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " {<<: *a" +
            std::to_string(i - 1) + "}\n";
  }
  yaml += "links:\n  - linkid: own\n    <<: *a" + std::to_string(kChain - 1) +
          "\n";
  auto got = Decode(yaml);
  ASSERT_TRUE(IsOk(got));
  EXPECT_EQ(Dump(*got), "links[0]\nlinks[0].cron=first\nlinks[0].linkid=first\n");
}

}  // namespace
}  // namespace appconfig

/*
 * Checks ToJson against complete output strings, so member order, spacing, omitted members and
 * escaping are all pinned down. Link and Call build records around one fixed site id, the tests
 * place them in a KivoExport, and the returned text is compared with a literal or with one
 * assembled around kSite. A list or call count that is empty loses its key, while an empty link
 * member is still written as "".
 */
#include "internal/models/json.h"

#include <gtest/gtest.h>

#include <string>

namespace models {
namespace {

const std::string kSite = "0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e";

// The link id and type are fixed at "trunk-a" and "sip", so expected documents that use this
// helper repeat those two values.
Statisticslink Link(std::string source, std::string dest, std::string condition,
                    std::string service) {
  Statisticslink l;
  // Members are filled by position. Strings go into every place, so a change in the member order
  // of Linkstat would still compile and put values under the wrong keys.
  l.Linkstat = {kSite, "trunk-a", "sip", std::move(source), std::move(dest),
                std::move(condition), std::move(service)};
  return l;
}

// Passing "" for active or calls makes ToJson leave that member out, which is how the tests below
// get shorter records.
Statisticscall Call(std::string condition, std::string active, std::string calls) {
  Statisticscall c;
  c.Callstat = {kSite, std::move(condition), std::move(active), std::move(calls)};
  return c;
}

TEST(ToJson, ExampleDocuments) {
  struct Case {
    const char* name;
    KivoExport doc;
    std::string want;
  };
  const Case cases[] = {
      {"links document",
       {{Link("edge-1", "core-1", "Normal", "sbc-1:9100")}, {}},
       R"({"statisticslinks":[{"linkstat":{"siteuuid":"0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e","linkid":"trunk-a","linktype":"sip","source":"edge-1","dest":"core-1","condition":"Normal","servicename":"sbc-1:9100"}}]})"},
      {"calls document",
       {{}, {Call("Minor", "12", "340")}},
       R"({"statisticscalls":[{"callstat":{"siteuuid":"0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e","condition":"Minor","numberofactivecalls":"12","numberofcalls":"340"}}]})"},
      {"calls document without active calls",
       {{}, {Call("Critical", "", "340")}},
       R"({"statisticscalls":[{"callstat":{"siteuuid":"0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e","condition":"Critical","numberofcalls":"340"}}]})"},
      {"links document needing escapes",
       {{Link("a<b & \"c\"", "x\\y/z", "Critical", "")}, {}},
       R"({"statisticslinks":[{"linkstat":{"siteuuid":"0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e","linkid":"trunk-a","linktype":"sip","source":"a\u003cb \u0026 \"c\"","dest":"x\\y/z","condition":"Critical","servicename":""}}]})"},
  };
  // Entry i belongs to cases[i], so a new case needs its size at the same position. The sizes are
  // in bytes: the third document is 27 bytes shorter than the second for the missing
  // "numberofactivecalls":"12", and 3 longer for Critical instead of Minor, so 155 - 27 + 3 = 131.
  const size_t want_sizes[] = {204, 155, 131, 211};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string got = ToJson(cases[i].doc);
    EXPECT_EQ(got, cases[i].want);
    EXPECT_EQ(got.size(), want_sizes[i]);
  }
}

TEST(ToJson, EmptyListsAndCounts) {
  EXPECT_EQ(ToJson(KivoExport{}), "{}");

  // With both counts empty, the site id and condition remain, and no comma is left behind after
  // the condition.
  EXPECT_EQ(ToJson({{}, {Call("Normal", "", "")}}),
            R"({"statisticscalls":[{"callstat":{"siteuuid":")" + kSite +
                R"(","condition":"Normal"}}]})");

  // An empty link record still has all seven members.
  EXPECT_EQ(ToJson({{Statisticslink{}}, {}}),
            R"({"statisticslinks":[{"linkstat":{"siteuuid":"","linkid":"","linktype":"","source":"","dest":"","condition":"","servicename":""}}]})");
}

TEST(ToJson, BothListsAndSeveralRecordsKeepOrder) {
  KivoExport doc;
  // The calls are assigned before the links, yet the links come first in the output: the order of
  // the lists is set by ToJson. Within a list, records keep their order in the vector.
  doc.Statisticscalls = {Call("Normal", "1", "2"), Call("Minor", "", "3")};
  doc.Statisticslinks = {Link("s", "d", "Normal", "n")};
  EXPECT_EQ(ToJson(doc),
            R"({"statisticslinks":[{"linkstat":{"siteuuid":")" + kSite +
                R"(","linkid":"trunk-a","linktype":"sip","source":"s","dest":"d","condition":"Normal","servicename":"n"}}],)"
                R"("statisticscalls":[{"callstat":{"siteuuid":")" + kSite +
                R"(","condition":"Normal","numberofactivecalls":"1","numberofcalls":"2"}},)"
                R"({"callstat":{"siteuuid":")" + kSite +
                R"(","condition":"Minor","numberofcalls":"3"}}]})");
}

TEST(ToJson, ValuesAreEscaped) {
  struct Case {
    const char* name;
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"line feed", "a\nb", R"("a\nb")"},
      {"byte 0x01", "\x01", R"("\u0001")"},
      {"byte 0x7F unchanged", "\x7f", "\"\x7f\""},
      {"e acute unchanged", "\xc3\xa9", "\"\xc3\xa9\""},
      {"byte 0xFF", "\xff", R"("\ufffd")"},
      {"invalid then truncated", "\xff\xe2\x82", R"("\ufffd\ufffd\ufffd")"},
      {"URL keeps slashes, ampersand escaped", "http://h/p?a=1&b=2", R"("http://h/p?a=1\u0026b=2")"},
      {"U+2028", "\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The value travels in the condition, which becomes the last member because both counts are
    // empty, so the expected text can simply close after it.
    const std::string got = ToJson({{}, {Call(c.value, "", "")}});
    const std::string want = R"({"statisticscalls":[{"callstat":{"siteuuid":")" + kSite +
                             R"(","condition":)" + c.want + "}}]}";
    EXPECT_EQ(got, want);
  }
}

}  // namespace
}  // namespace models

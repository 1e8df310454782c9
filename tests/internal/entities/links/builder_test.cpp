/*
 * Pins how the text of a query value becomes a link condition, and how that condition joins the
 * link's own fields in the record. The match is on text, not on number: "06" and "6.0" both equal
 * six and are still Critical.
 */
#include "internal/entities/links/builder.h"

#include <gtest/gtest.h>

#include "tests/support/builders.h"

namespace links {
namespace {

appconfig::Link MakeLink() { return testsupport::MakeLink("", "", {}); }

TEST(LinksConditionMap, OnlyTheTextSixIsNormal) {
  EXPECT_EQ(conditionMap("6"), "Normal");
  for (const char* text : {"6.5", "60", "-6", "NaN", "", "06", " 6", "6.0", "+Inf"}) {
    EXPECT_EQ(conditionMap(text), "Critical") << text;
  }
}

TEST(LinksKivoStatBuilder, CopiesTheLinkAndMapsTheCondition) {
  const auto link = MakeLink();
  const auto record = KivoStatBuilder(link, "6", "sbc-1");
  EXPECT_EQ(record.Linkstat.Siteuuid, "0d5b7c1e");
  EXPECT_EQ(record.Linkstat.Linkid, "trunk-a");
  EXPECT_EQ(record.Linkstat.Linktype, "sip");
  EXPECT_EQ(record.Linkstat.Source, "edge-1");
  EXPECT_EQ(record.Linkstat.Dest, "core-1");
  EXPECT_EQ(record.Linkstat.Condition, "Normal");
  EXPECT_EQ(record.Linkstat.Servicename, "sbc-1");
  // With no value text at all the record is still built, as Critical.
  EXPECT_EQ(KivoStatBuilder(link, "", "").Linkstat.Condition, "Critical");
}

}  // namespace
}  // namespace links

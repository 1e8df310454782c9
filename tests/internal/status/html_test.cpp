// The page: escaping of every configured text, the style allowed by its
// hash, counts that link to a state, trouble first, and the paging links.
#include "internal/status/html.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "internal/platform/cron/parse.h"
#include "tests/support/process.h"
#include "tests/support/zone.h"

namespace {

using namespace std::chrono_literals;
using status::State;
using status::WallTime;

const WallTime kNow = WallTime(std::chrono::seconds(1'800'000'000));

TEST(AppendHtmlEscaped, Table) {
  struct Case {
    std::string name, in, want;
  };
  const Case cases[] = {
      {"plain", "trunk-a", "trunk-a"},
      {"markup", "<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
      {"an attribute's end", "\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
      {"an entity", "&amp;", "&amp;amp;"},
      {"UTF-8 kept", "Zürich \u2028", "Zürich \u2028"},
      {"bytes that are not UTF-8", "a\xff\xc3", "a\uFFFD\uFFFD"},
      {"controls", std::string("a\0b\x1b" "c\td\n", 8), "a\uFFFDb\uFFFDc\td\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    status::AppendHtmlEscaped(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(ContentSecurityPolicy, AllowsTheStyleByItsHashAndNothingElse) {
  const std::string dir = testsupport::MakeTempDir();
  testsupport::WriteFile(dir + "/style.css", std::string(status::kStyle));
  const auto hashed = testsupport::Run(
      {"/bin/sh", "-c", "openssl dgst -sha256 -binary \"$0\" | base64", dir + "/style.css"}, 10s);
  ASSERT_EQ(hashed.exit_code, 0) << hashed.err;
  std::string hash = hashed.out;
  while (!hash.empty() && hash.back() == '\n') hash.pop_back();
  EXPECT_EQ(std::string(status::kContentSecurityPolicy),
            "default-src 'none'; style-src 'sha256-" + hash +
                "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
}

class StatusHtml : public testsupport::ZoneTest {
 protected:
  void SetUp() override {
    ZoneTest::SetUp();
    UseZone("America/New_York");
  }

  static status::Listed Entry(std::size_t index, std::string linkid, char runs) {
    auto d = std::make_shared<status::Descriptor>();
    d->kind = "links";
    d->index = index;
    d->line = static_cast<std::uint32_t>(10 + index);
    d->id = std::to_string(index);
    d->linkid = std::move(linkid);
    d->source = "src\"'<>&";
    d->siteuuids = {"<b>site</b>"};
    d->cron = "* * * * * *";
    d->schedule = *platform::cron::Parse(d->cron);
    auto slot = std::make_shared<status::RunSlot>();
    if (runs != '-') {
      slot->Started(kNow - 10s, 0s, 1s);
      if (runs == 'f') slot->Failed("<img src=x onerror=alert(1)> " + std::string(300, 'e'));
      slot->Ended(kNow - 9s, runs == 'f' ? platform::cron::RunResult::kFailure
                                         : platform::cron::RunResult::kSuccess,
                  1s);
    }
    return {d, slot};
  }

  std::string Page(std::vector<status::Listed> entries, status::PageQuery query) {
    status::Board::View view;
    view.version = "1.2.3";
    view.started = kNow - 3600s;
    view.config.file = "/etc/<x>.yaml";
    view.config.loaded = kNow - 3600s;
    view.entries = std::make_shared<const std::vector<status::Listed>>(std::move(entries));
    const auto selection = status::Select(view, query, status::Order::kTroubleFirst, kNow);
    return status::StatusHtml(view, selection, query, kNow);
  }
};

TEST_F(StatusHtml, EscapesEveryConfiguredTextAndPutsTroubleFirst) {
  const std::string page =
      Page({Entry(0, "healthy", 's'), Entry(1, "<script>alert(1)</script>", 'f'), Entry(2, "new", '-')},
           {std::nullopt, status::kHtmlRows, 0});
  for (const char* raw : {"<script>", "<img", "<b>site", "src\"'", "/etc/<x>"}) {
    EXPECT_EQ(page.find(raw), std::string::npos) << raw;
  }
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt; eeee"), std::string::npos);
  EXPECT_NE(page.find("src&quot;&#39;&lt;&gt;&amp;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find(" style="), std::string::npos);  // the policy allows no style attribute
  // The failing entry's row comes before the others, which keep their order.
  const size_t failing = page.find("<tr class=\"failing\">");
  const size_t ok = page.find("<tr class=\"ok\">");
  const size_t waiting = page.find("<tr class=\"waiting\">");
  ASSERT_NE(failing, std::string::npos);
  EXPECT_LT(failing, ok);
  EXPECT_LT(ok, waiting);
  // Counts that link to their state; times in the host's zone.
  EXPECT_NE(page.find("<a class=\"failing\" href=\"?state=failing\">failing<b>1</b></a>"),
            std::string::npos);
  EXPECT_NE(page.find("<a href=\"?state=\" class=\"here\">all<b>3</b></a>"), std::string::npos);
  // The last run's start, breakable between its date and its time only.
  EXPECT_NE(page.find("<span class=\"nw\">2027-01-15</span> <span class=\"nw\">02:59:51 -05:00</span>"),
            std::string::npos);
}

TEST_F(StatusHtml, PagesByOffsetWithinTheState) {
  std::vector<status::Listed> entries;
  for (std::size_t i = 0; i < 1203; ++i) entries.push_back(Entry(i, "l" + std::to_string(i), 'f'));
  const std::string first = Page(entries, {State::kFailing, status::kHtmlRows, 0});
  EXPECT_NE(first.find("Rows 1&ndash;500 of 1203"), std::string::npos);
  EXPECT_NE(first.find("<a href=\"?state=failing&amp;offset=500\">next &rarr;</a>"),
            std::string::npos);
  EXPECT_EQ(first.find("previous"), std::string::npos);
  const std::string last = Page(entries, {State::kFailing, status::kHtmlRows, 1000});
  EXPECT_NE(last.find("Rows 1001&ndash;1203 of 1203"), std::string::npos);
  EXPECT_NE(last.find("<a href=\"?state=failing&amp;offset=500\">&larr; previous</a>"),
            std::string::npos);
  EXPECT_EQ(last.find("next &rarr;"), std::string::npos);
  std::size_t rows = 0;
  for (size_t at = 0; (at = last.find("<tr class=", at)) != std::string::npos; ++at) ++rows;
  EXPECT_EQ(rows, 203u);
}

}  // namespace

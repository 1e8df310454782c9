#include "internal/status/pages.h"

#include <string>
#include <utility>

#include "internal/status/html.h"
#include "internal/status/json.h"
#include "internal/status/query.h"
#include "internal/status/select.h"

namespace status {
namespace {

using platform::metrics::PageAnswer;

void Common(PageAnswer& answer) {
  answer.headers.emplace_back("Cache-Control", "no-store");
  answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
  answer.headers.emplace_back("Referrer-Policy", "no-referrer");
}

PageAnswer Refused(const platform::Error& error) {
  PageAnswer answer;
  answer.status = "400 Bad Request";
  answer.type = "text/plain; charset=utf-8";
  answer.body = error.text + "\n";
  Common(answer);
  return answer;
}

}  // namespace

std::vector<platform::metrics::PageRoute> StatusPages(const Board& board,
                                                      std::function<WallTime()> now) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  std::vector<platform::metrics::PageRoute> routes;
  routes.push_back({std::string(kJsonPath), [&board, now](std::string_view q) {
                      auto query = ParseQuery(q, kMaxJsonEntries);
                      if (!query) return Refused(query.error());
                      const WallTime at = now();
                      const Board::View view = board.Look();
                      const Selection selection = Select(view, *query, Order::kFile, at);
                      PageAnswer answer;
                      answer.type = "application/json";
                      answer.body = StatusJson(view, selection, *query, at);
                      Common(answer);
                      return answer;
                    }});
  routes.push_back({std::string(kHtmlPath), [&board, now](std::string_view q) {
                      auto query = ParseQuery(q, kHtmlRows);
                      if (!query) return Refused(query.error());
                      // A page is always kHtmlRows long; only the offset moves.
                      query->limit = kHtmlRows;
                      const WallTime at = now();
                      const Board::View view = board.Look();
                      const Selection selection = Select(view, *query, Order::kTroubleFirst, at);
                      PageAnswer answer;
                      answer.type = "text/html; charset=utf-8";
                      answer.body = StatusHtml(view, selection, *query, at);
                      Common(answer);
                      answer.headers.emplace_back("Content-Security-Policy",
                                                  std::string(kContentSecurityPolicy));
                      return answer;
                    }});
  return routes;
}

}  // namespace status

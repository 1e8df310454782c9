/*
 * Turns the decoded leaderElection section into the settings the election runs with, or into one
 * line that says why it can't. CheckElection first reports a value of the wrong kind noted in
 * decoding, then takes endpoints, key and ttl in turn and returns at the first failure. Each
 * endpoint goes through Endpoint, which checks and trims it.
 */
#include "internal/appconfig/election.h"

#include <string>
#include <string_view>

#include "internal/platform/cron/parse.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/quote.h"

namespace appconfig {
namespace {

using platform::Fail;

// The value of the wrong kind, in the section's words. Its one list of
// texts is the endpoints.
std::string Misfit(const platform::yaml::Misfit& m) {
  std::string text = "leaderElection: line " + std::to_string(m.line) + ": ";
  if (m.field == nullptr) return text + "leaderElection must be a mapping";
  // Asked before the field's kind: a bad item sits inside a list field, and would otherwise be
  // reported as if the whole list were wrong.
  if (m.item) return text + "an endpoint must be a text";
  if (m.field->kind == platform::yaml::FieldKind::kTexts) {
    return text + std::string(m.field->key) + " must be a list of URLs";
  }
  return text + std::string(m.field->key) + " must be a text";
}

// The endpoint as the base of the gateway's paths, without a trailing "/".
platform::Result<std::string> Endpoint(const std::string& text) {
  const std::string shown = platform::text::Quote(platform::http::DisplayUrl(text));
  auto url = platform::http::ParseUrlWithHost(text);
  if (!url) return Fail("leaderElection: endpoint " + shown + " does not parse: " + url.error().text);
  if (url->scheme != "http" && url->scheme != "https") {
    return Fail("leaderElection: endpoint " + shown + " does not parse: scheme is not http or https");
  }
  if (url->path != "/" || !url->query.empty() || text.find('#') != std::string::npos) {
    return Fail("leaderElection: endpoint " + shown +
                " does not parse: an endpoint has no path, query or fragment");
  }
  std::string base = text;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

}  // namespace

platform::Result<ElectionSettings> CheckElection(const LeaderElection& section) {
  if (section.Misfit.line != 0) return Fail(Misfit(section.Misfit));
  ElectionSettings settings;
  if (section.Endpoints.empty()) return Fail("leaderElection: no endpoint");
  for (const std::string& endpoint : section.Endpoints) {
    settings.Endpoints.push_back(TRY(Endpoint(endpoint)));
  }
  if (section.Key.empty()) return Fail("leaderElection: empty key");
  settings.Key = section.Key;
  settings.Ttl = kDefaultLeaderTtl;
  if (!section.Ttl.empty()) {
    auto ttl = platform::cron::ParseDuration(section.Ttl);
    if (!ttl) {
      return Fail("leaderElection: ttl " + platform::text::Quote(section.Ttl) + " does not parse: " + ttl.error().text);
    }
    // Compared before rounding, so 1.5s is refused and not lifted to 2s; 2.5s passes and becomes
    // 3s.
    if (*ttl < kLeastLeaderTtl) return Fail("leaderElection: ttl " + platform::text::Quote(section.Ttl) + " is under 2s");
    settings.Ttl = std::chrono::ceil<std::chrono::seconds>(*ttl);
  }
  return settings;
}

}  // namespace appconfig

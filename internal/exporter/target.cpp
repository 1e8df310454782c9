/*
 * Reduces a configured target to the facts a delivery needs, so that Exporter can act on stored
 * answers instead of reading the settings again. JudgeUrl stands apart from that: its verdict is
 * not kept in Target, and it builds its probe with the same StatisticsUrl that the workers use.
 */
#include "internal/exporter/target.h"

#include <algorithm>

#include "internal/platform/http/url.h"
#include "internal/platform/text/ascii.h"

namespace exporter {

bool SupportedType(const appconfig::ExportTarget& target) { return target.Type == "http"; }

bool SupportedName(const appconfig::ExportTarget& target) { return target.Name == "kivo"; }

Target::Target(const appconfig::ExportTarget& target, platform::secret::Learned* learns)
    : written(&target),
      supported_type(SupportedType(target)),
      supported_name(SupportedName(target)),
      time_limit(DeliveryTimeLimit(target)),
      learned(learns) {
  // One refusal is kept: a target with both type and name wrong reports the type.
  if (!supported_type) {
    refusal = kUnsupportedType;
  } else if (!supported_name) {
    refusal = kUnsupportedName;
  }
  // Judged whatever the auth's type, so a target with both passwords fails even if it sends no
  // basic authorization.
  if (!target.Auth.PasswordFile.empty()) {
    password = target.Auth.Password.empty() ? PasswordSource::kFile : PasswordSource::kBoth;
  }
  basic = platform::text::AsciiLower(target.Auth.Type) == "basic";
  method = Method(target);
}

std::string UrlUndefined(const appconfig::ExportTarget& target) {
  return "URL undefined for export target " + target.Name;
}

std::string Method(const appconfig::ExportTarget& target) {
  std::string method = platform::text::AsciiUpper(target.Method);
  if (method.empty()) method = "GET";
  return method;
}

bool UsableMethod(std::string_view method) {
  return method.empty() || platform::text::IsToken(method);
}

bool StandardMethod(std::string_view method) {
  static constexpr std::string_view kStandard[] = {"GET",     "HEAD",    "POST",  "PUT",  "DELETE",
                                                   "CONNECT", "OPTIONS", "TRACE", "PATCH"};
  // An empty method is not standard here, although UsableMethod accepts it.
  const std::string upper = platform::text::AsciiUpper(method);
  return std::find(std::begin(kStandard), std::end(kStandard), upper) != std::end(kStandard);
}

std::string StatisticsUrl(std::string_view base, std::string_view site, std::string_view records) {
  std::string url(base);
  url += "/kivo/KivoNOC/statistics/";
  url += site;
  url += '/';
  url += records;
  return url;
}

UrlVerdict JudgeUrl(std::string_view url) {
  auto parsed = platform::http::ParseUrl(url);
  if (!parsed) return {UrlFault::kUnparsable, parsed.error().text};
  if (parsed->scheme != "http" && parsed->scheme != "https") return {UrlFault::kScheme, ""};
  if (parsed->host.empty()) return {UrlFault::kNoHost, ""};
  if (url.find('#') != std::string_view::npos) return {UrlFault::kFragment, ""};
  // Whether the document's path lands in the query, as the URL parser reads
  // the URL it is sent to ("?" alone counts: the query is then the path).
  if (auto sent = platform::http::ParseUrl(StatisticsUrl(url, "s", "links")); sent && !sent->query.empty()) {
    return {UrlFault::kQuery, ""};
  }
  if (url.ends_with('/')) return {UrlFault::kTrailingSlash, ""};
  return {};
}

}  // namespace exporter

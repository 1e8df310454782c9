// The rules for an export target that the delivery applies and that the
// configuration checker reports ahead of time: which targets the exporter
// refuses before sending, the method and the URL a document goes to, and
// what makes a target's URL unusable. Pure and thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/appconfig/config.h"
#include "internal/exporter/time_limit.h"
#include "internal/platform/error/result.h"
#include "internal/platform/secret/learned.h"

namespace exporter {

// The error texts of a refused target.
inline constexpr std::string_view kUnsupportedType = "unsupported export type";
inline constexpr std::string_view kUnsupportedName = "unsupported export name";

// Whether the exporter takes the target's type: exactly "http".
bool SupportedType(const appconfig::ExportTarget& target);
// Whether the exporter takes the target's name: exactly "kivo".
bool SupportedName(const appconfig::ExportTarget& target);

// The failure of a supported target without a URL: "URL undefined for export
// target <name>".
std::string UrlUndefined(const appconfig::ExportTarget& target);

// The request method: the target's, upper-cased; GET when it has none.
std::string Method(const appconfig::ExportTarget& target);

// Whether `method` (as the target writes it) can go on a request line: an
// HTTP token. An empty one stands for GET.
bool UsableMethod(std::string_view method);

// Whether `method` (as the target writes it, in any letter case) is one of
// the standard HTTP methods: GET, HEAD, POST, PUT, DELETE, CONNECT, OPTIONS,
// TRACE, PATCH.
bool StandardMethod(std::string_view method);

// Where a document of `records` ("links" or "calls") for `site` goes:
// "<base>/kivo/KivoNOC/statistics/<site>/<records>", with `base` as written.
std::string StatisticsUrl(std::string_view base, std::string_view site, std::string_view records);

// Where the password of a target's basic authorization comes from.
enum class PasswordSource : std::uint8_t {
  kWritten,  // the auth's "password" (empty when neither is given)
  kFile,     // the auth's "passwordFile", read at each delivery
  kBoth,     // both are given: every delivery fails (BothPasswords)
};

// An export target judged once, as every delivery to it goes. Plain data;
// `written` and `learned` must outlive it (the plan holds them).
struct Target {
  const appconfig::ExportTarget* written = nullptr;  // as written
  bool supported_type = false;  // SupportedType
  bool supported_name = false;  // SupportedName
  // The exporter's first check, in its order: kUnsupportedType, then
  // kUnsupportedName; empty when the target is taken.
  std::string_view refusal;
  PasswordSource password = PasswordSource::kWritten;
  bool basic = false;  // the auth's type is "basic" in any letter case
  std::string method;  // Method(*written)
  // DeliveryTimeLimit(*written): the bound of every delivery, or what every
  // delivery fails with.
  platform::Result<TimeLimit> time_limit;
  // Told every password read from a file for a delivery, so that the
  // scrubbers keep it; may be null.
  platform::secret::Learned* learned = nullptr;

  // Judges `target`; implicit, so that a written target can be handed to
  // a delivery as it stands (a test, a tool that sends one document).
  Target(const appconfig::ExportTarget& target, platform::secret::Learned* learns = nullptr);
};

// What is wrong with a target URL that is given, from the worst.
enum class UrlFault {
  kNone,
  kUnparsable,     // the URL parser refuses it; `cause` says why
  kScheme,         // neither http nor https
  kNoHost,         // no host to connect to
  kFragment,       // a "#": the path is appended after it, to the fragment
  kQuery,          // a "?": the path is appended after it, to the query
  kTrailingSlash,  // documents go to a path with "//kivo" in it (sent all the same)
};
struct UrlVerdict {
  UrlFault fault = UrlFault::kNone;
  std::string cause;  // kUnparsable: the URL parser's cause
};
UrlVerdict JudgeUrl(std::string_view url);

}  // namespace exporter

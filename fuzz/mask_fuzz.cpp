// URL masking and the scrubber, for random URLs and random passwords: the
// password never survives.
//
// The input is split at '\n' into the parts of a URL, written
//   <prefix><user>:<password>@<host><rest>
// and of an error cause. The password is marked by a '~' that no other part
// holds (one is put in front of it; '~' elsewhere becomes '-', and so does
// "%7e", which libcurl decodes to '~' in a host), so that any '~' in an
// output is a piece of the password. Then:
//   - DisplayUrl and MaskUrl show no '~', for the URL as written and as
//     libcurl writes it back;
//   - the URL's own secrets scrub every '~' out of a line that holds the
//     URL as written, raw and quoted, and the host and port libcurl reads
//     from it (its causes name them), for a password of kShortPassword
//     bytes or more;
//   - Scrub, given the parts as secrets, leaves none of them in the cause.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/http/url.h"
#include "internal/platform/secret/secrets.h"
#include "internal/platform/text/quote.h"
#include "internal/platform/text/url_mask.h"

namespace {

void NoMarker(std::string_view what, std::string_view text) {
  if (text.find('~') != std::string_view::npos) {
    std::fprintf(stderr, "password in %.*s: %s\n", static_cast<int>(what.size()), what.data(),
                 platform::text::Quote(text).c_str());
    std::abort();
  }
}

bool IsSchemeName(std::string_view s) {
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::size_t i = 0;
  while (i < s.size() && static_cast<unsigned char>(s[i]) <= 0x20) ++i;
  if (i == s.size() || !alpha(s[i])) return false;
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  while (parts.size() < 6) {
    const std::size_t nl = rest.find('\n');
    parts.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == 2) continue;
    std::string& part = parts[i];
    std::replace(part.begin(), part.end(), '~', '-');
    for (std::size_t at = part.find('%'); at != std::string::npos; at = part.find('%', at + 1)) {
      if (at + 2 < part.size() && part[at + 1] == '7' && (part[at + 2] == 'e' || part[at + 2] == 'E')) {
        part.replace(at, 3, "-");
      }
    }
  }
  const std::string& prefix = parts[0];
  const std::string& user = parts[1];
  const std::string password = "~" + parts[2];
  const std::string& host = parts[3];
  const std::string& path = parts[4];
  const std::string& cause = parts[5];
  // Written after a scheme name and ':', a password that starts with a slash
  // is no password: "http:" + "//x@h" is a user x at h.
  if (IsSchemeName(prefix + user) && (password[0] == '/' || password[0] == '\\')) return 0;

  const std::string url = prefix + user + ":" + password + "@" + host + path;
  using platform::http::DisplayUrl;
  NoMarker("display", DisplayUrl(url));
  NoMarker("mask", platform::http::MaskUrl(url, "********"));

  platform::secret::Secrets secrets;
  secrets.AddUrl(url);
  std::string line = "Post " + platform::text::Quote(url) + ": " + cause + " " + url;
  if (auto parsed = platform::http::ParseUrl(url); parsed) {
    // libcurl's own form is shown only through DisplayUrl (a redirect's
    // target, the query endpoint); its causes name host and port. Where the
    // strict reading put the password into the path, libcurl's removal of
    // dot segments can drop the ":" or the "@" around it ("/x@h/../"), and
    // with them every sign of user information; such an address is left out
    // here.
    if (platform::text::ReadLoosely(parsed->text).Password()) {
      NoMarker("display of libcurl's form", DisplayUrl(parsed->text));
    }
    line += " " + parsed->host + " " + parsed->port;
  }
  // A password shorter than kShortPassword is scrubbed only where it stands
  // as a password, and may show elsewhere in the line by design.
  if (password.size() >= platform::secret::kShortPassword) {
    NoMarker("scrubbed", secrets.Scrub(line));
  }

  // The scrubber alone: no secret with a byte other than '*' is left.
  const std::string scrubbed = platform::secret::Scrub(cause, parts);
  for (const std::string& part : parts) {
    if (part.find_first_not_of('*') != std::string::npos &&
        scrubbed.find(part) != std::string::npos) {
      std::abort();
    }
  }
  return 0;
}

/*
 * Builds proxy settings from environment strings and picks the proxy for a scheme. Proxies fetches
 * the variables and passes them to MakeProxySettings, which reads no environment itself, and
 * ProxyFor works only on the settings it is given. ProxyVariableValues bypasses the cached
 * settings and asks the environment again on each call.
 */
#include "internal/platform/http/proxy.h"

#include <cstdlib>
#include <mutex>

namespace platform::http {
namespace {

// The upper-case name wins when it is set to anything non-empty.
std::string Pick(const char* upper, const char* lower) {
  if (upper != nullptr && *upper != '\0') return upper;
  if (lower != nullptr) return lower;
  return "";
}

}  // namespace

ProxySettings MakeProxySettings(const char* http_upper, const char* http_lower,
                                const char* https_upper, const char* https_lower,
                                const char* no_upper, const char* no_lower) {
  ProxySettings p;
  p.http = Pick(http_upper, http_lower);
  p.https = Pick(https_upper, https_lower);
  // libcurl matches names, domains, addresses and CIDR networks, but
  // takes "*" as "everything" only when it stands alone.
  const std::string listed = Pick(no_upper, no_lower);
  std::string_view rest = listed;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    std::string_view entry = rest.substr(0, comma);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    // "a.com, *" is trimmed to "*" on the second pass and replaces the whole list, while "*.a.com"
    // does not match and stays as written.
    if (entry == "*") {
      p.no_proxy.assign(1, '*');
      return p;
    }
    // Must come before the next line: npos + 1 wraps to 0, so nothing would be removed and the
    // loop would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  static const std::string kNeverProxied = "localhost,127.0.0.0/8,::1";
  // The empty case avoids a leading comma.
  p.no_proxy = listed.empty() ? kNeverProxied : listed + "," + kNeverProxied;
  return p;
}

const ProxySettings& Proxies() {
  static std::once_flag once;
  // Never deleted, so the returned reference stays valid even while the process exits.
  static ProxySettings* settings = nullptr;
  std::call_once(once, [] {
    settings = new ProxySettings(MakeProxySettings(
        std::getenv("HTTP_PROXY"), std::getenv("http_proxy"),
        std::getenv("HTTPS_PROXY"), std::getenv("https_proxy"),
        std::getenv("NO_PROXY"), std::getenv("no_proxy")));
  });
  return *settings;
}

std::string_view ProxyFor(const ProxySettings& proxies, std::string_view scheme) {
  // The result views a string inside `proxies` and must not outlive it.
  if (scheme == "https") return proxies.https;
  if (scheme == "http") return proxies.http;
  return {};
}

std::vector<std::string> ProxyVariableValues() {
  std::vector<std::string> values;
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') values.emplace_back(value);
  }
  return values;
}

}  // namespace platform::http

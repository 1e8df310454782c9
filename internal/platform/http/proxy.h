// Proxy settings from the environment, read once per process by the first
// request of any kind; later changes to the environment are not seen.
// Thread-safe: concurrent first callers wait for the one read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::http {

struct ProxySettings {
  std::string http;   // HTTP_PROXY, else http_proxy
  std::string https;  // HTTPS_PROXY, else https_proxy
  // NO_PROXY (else no_proxy) followed by localhost and the loopback
  // networks, which are never proxied; in libcurl's CURLOPT_NOPROXY form.
  std::string no_proxy;
};

const ProxySettings& Proxies();

// The proxy for a request with `scheme` ("http"/"https"), or "" for none.
std::string_view ProxyFor(const ProxySettings& proxies, std::string_view scheme);

// The settings `Proxies` would read from the given variable values; exposed
// for tests.
ProxySettings MakeProxySettings(const char* http_upper, const char* http_lower,
                                const char* https_upper, const char* https_lower,
                                const char* no_upper, const char* no_lower);

// The values of HTTP_PROXY, http_proxy, HTTPS_PROXY and https_proxy that are
// set and not empty, in that order, read from the environment now: every
// proxy URL whose credentials a log line must not show, including one that
// Proxies would pass over for its upper-case twin. Safe to call from several
// threads as long as nothing changes the environment.
std::vector<std::string> ProxyVariableValues();

}  // namespace platform::http

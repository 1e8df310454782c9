/*
 * Both overloads pass their Prometheus address and export targets to Collect, which fills a new
 * set on each call, so jobs share no set.
 */
#include "cmd/svc/secrets.h"

#include <string_view>
#include <vector>

namespace svc {
namespace {

platform::secret::Secrets Collect(std::string_view prometheus,
                                  const std::vector<appconfig::ExportTarget>& targets) {
  platform::secret::Secrets secrets;
  secrets.AddUrl(prometheus);
  for (const appconfig::ExportTarget& target : targets) {
    secrets.AddUrl(target.Url);
    // Whatever the auth type: a configured password is never shown.
    secrets.AddBasicAuth(target.Auth.Username, target.Auth.Password);
  }
  // Outside the loop, so a job without export targets still gets the proxy credentials in its set.
  secrets.AddProxyEnvironment();
  return secrets;
}

}  // namespace

platform::secret::Secrets Secrets(const appconfig::Link& link) {
  return Collect(link.Prometheus, link.ExportTargets);
}

platform::secret::Secrets Secrets(const appconfig::CallStat& stat) {
  return Collect(stat.Prometheus, stat.ExportTargets);
}

}  // namespace svc

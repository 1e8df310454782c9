/*
 * Guards libcurl's set-up with a once flag and reads its feature bits.
 */
#include "internal/platform/http/global_init.h"

#include <curl/curl.h>

#include <mutex>

namespace platform::http {

void GlobalInit() {
  static std::once_flag once;
  // Concurrent callers wait here until the first has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool GlobalInitMayWait() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return info != nullptr && (info->features & CURL_VERSION_THREADSAFE) != 0;
}

}  // namespace platform::http

/*
 * Turns the version number of the loaded libcurl into fault flags by comparing it with the first
 * mended release of each fault.
 */
#include "internal/platform/http/libcurl_faults.h"

#include <curl/curl.h>

namespace platform::http {
namespace {

constexpr unsigned kKeepsAnswerOfClosedStream = 0x080300;   // 8.3.0
constexpr unsigned kEndsAnsweredUpload = 0x080600;          // 8.6.0
constexpr unsigned kSurvivesEndedBusyConnection = 0x080E00; // 8.14.0

}  // namespace

LibcurlFaults FaultsOf(unsigned version) {
  // 8.6.0 (0x080600) equals the second bound, so only the last flag is set.
  return LibcurlFaults{
      .loses_answer_of_closed_stream = version < kKeepsAnswerOfClosedStream,
      .misses_end_of_answered_upload = version < kEndsAnsweredUpload,
      .mishandles_ended_busy_connection = version < kSurvivesEndedBusyConnection,
  };
}

unsigned RunningLibcurl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  // 0 lies below every bound, so an unknown version counts as having all the faults.
  return info != nullptr ? info->version_num : 0;
}

const LibcurlFaults& RunningLibcurlFaults() {
  static const LibcurlFaults faults = FaultsOf(RunningLibcurl());
  return faults;
}

}  // namespace platform::http

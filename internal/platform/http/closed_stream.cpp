#include "internal/platform/http/closed_stream.h"

#include <curl/header.h>

#include <cstddef>

#include "internal/platform/http/redirect.h"

namespace platform::http {

std::optional<long> StatusOfCleanlyClosedStream(CURL* easy, CURLcode rc, const char* errbuf) {
  // libcurl reports every other stream failure through failf, which fills
  // the error buffer; this one only through the code.
  if (rc != CURLE_HTTP2_STREAM || errbuf == nullptr || errbuf[0] != '\0') return std::nullopt;
  curl_header* first = nullptr;
  if (curl_easy_header(easy, ":status", 0, CURLH_PSEUDO, -1, &first) != CURLHE_OK) {
    return std::nullopt;
  }
  // An interim 1xx answer comes first; the final one is the last.
  curl_header* last = first;
  if (first->amount > 1 &&
      curl_easy_header(easy, ":status", first->amount - 1, CURLH_PSEUDO, -1, &last) != CURLHE_OK) {
    return std::nullopt;
  }
  long code = 0;
  std::size_t digits = 0;
  for (const char* p = last->value; *p >= '0' && *p <= '9' && digits < 3; ++p, ++digits) {
    code = code * 10 + (*p - '0');
  }
  if (digits != 3 || code < 200 || IsRedirect(code)) return std::nullopt;
  return code;
}

}  // namespace platform::http

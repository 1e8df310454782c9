#include "internal/platform/http/libcurl_faults.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string_view>

namespace platform::http {
namespace {

TEST(FaultsOf, EachWorkaroundUpToTheReleaseThatMendedItsFault) {
  struct Case {
    std::string_view name;
    unsigned version;
    bool closed_stream, answered_upload, ended_busy_connection;
  };
  const Case cases[] = {
      {"Debian 12's 7.88.1", 0x075801, true, true, true},
      {"8.2.1", 0x080201, true, true, true},
      {"8.3.0", 0x080300, false, true, true},
      {"8.5.0", 0x080500, false, true, true},
      {"8.6.0", 0x080600, false, false, true},
      {"8.13.0", 0x080d00, false, false, true},
      {"8.14.0", 0x080e00, false, false, false},
      {"Debian 13's 8.14.1", 0x080e01, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LibcurlFaults f = FaultsOf(c.version);
    EXPECT_EQ(f.loses_answer_of_closed_stream, c.closed_stream);
    EXPECT_EQ(f.misses_end_of_answered_upload, c.answered_upload);
    EXPECT_EQ(f.mishandles_ended_busy_connection, c.ended_busy_connection);
  }
}

// The tests run against the libcurl the tree was built against, not
// another one found at run time: a tree built against a libcurl of its own
// prefix carries that prefix as its run path. The line printed names the
// version for whoever runs the tests.
TEST(RunningLibcurl, IsTheOneBuiltAgainst) {
  std::printf("libcurl %s\n", curl_version_info(CURLVERSION_NOW)->version);
  EXPECT_EQ(RunningLibcurl(), static_cast<unsigned>(LIBCURL_VERSION_NUM))
      << "built against " << LIBCURL_VERSION << ", running "
      << curl_version_info(CURLVERSION_NOW)->version;
}

}  // namespace
}  // namespace platform::http

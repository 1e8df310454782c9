#include "internal/platform/http/multi.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <set>
#include <vector>

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Takes `n` handles out and gives them all back at `at`.
void Burst(Multi& multi, std::size_t n, std::chrono::steady_clock::time_point at) {
  std::vector<CURL*> out;
  for (std::size_t i = 0; i < n; ++i) {
    CURL* easy = multi.AcquireEasy();
    ASSERT_NE(easy, nullptr);
    out.push_back(easy);
  }
  for (CURL* easy : out) multi.ReleaseEasy(easy, at);
}

// The handles a burst needed stay while bursts like it come back, and are
// closed once the burst has not been seen for a full window.
TEST(MultiEasyHandles, KeptForTheRecentPeakThenClosed) {
  asio::io_context ctx;
  Multi multi(ctx.get_executor(), PoolSettings{});
  const auto t0 = std::chrono::steady_clock::now();

  struct Step {
    std::chrono::seconds at;
    std::size_t burst;
    std::size_t kept;
  };
  const Step steps[] = {
      {0s, 100, 100},   // all kept for the next burst
      {1s, 100, 100},   // and reused: nothing more is kept
      {31s, 1, 100},    // a quiet window: the burst may still come back
      {62s, 1, Multi::kSpareEasy + 1},  // two quiet windows: back to the spares
      {63s, 300, Multi::kMaxKeptEasy + Multi::kSpareEasy},  // never more than this
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at.count());
    Burst(multi, step.burst, t0 + step.at);
    EXPECT_EQ(multi.FreeEasy(), step.kept);
  }
}

// A handle given back is the next one out, not a new one.
TEST(MultiEasyHandles, HandleGivenBackIsReused) {
  asio::io_context ctx;
  Multi multi(ctx.get_executor(), PoolSettings{});
  CURL* first = multi.AcquireEasy();
  ASSERT_NE(first, nullptr);
  multi.ReleaseEasy(first);
  CURL* again = multi.AcquireEasy();
  EXPECT_EQ(again, first);
  multi.ReleaseEasy(again);
}

// Each generation of a request budget has TLS options of its own, so that
// libcurl never shares a connection between two, and only options that
// OpenSSL does not act on at TLS 1.2 and later: the same TLS is spoken on
// all.
TEST(GenerationTlsOptions, EachItsOwnAndNoneThatOpenSslActsOn) {
  constexpr long kSchannelOnly = CURLSSLOPT_NO_REVOKE | CURLSSLOPT_REVOKE_BEST_EFFORT |
                                 CURLSSLOPT_AUTO_CLIENT_CERT | CURLSSLOPT_ALLOW_BEAST;
  EXPECT_EQ(GenerationTlsOptions(0), 0) << "the first is a transfer's default";
  std::set<long> seen;
  for (int g = 0; g < RequestBudget::kGenerations; ++g) {
    const long options = GenerationTlsOptions(g);
    EXPECT_EQ(options & ~kSchannelOnly, 0) << "generation " << g;
    EXPECT_TRUE(seen.insert(options).second) << "generation " << g << " shares its options";
  }
}

}  // namespace
}  // namespace platform::http

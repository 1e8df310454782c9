// A request's own time limit (Request::timeout) and the cause it fails
// with: the caller's words, in the frame of every failed exchange, whether
// the limit passes during the transfer or while the request still waits
// for one of its origin's slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/http/client.h"
#include "internal/platform/http/pool.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/status.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Answer;
using testsupport::HasError;
using testsupport::IsOk;
using testsupport::LoopbackPeer;
using testsupport::Received;

Request Post(std::string url, std::chrono::milliseconds timeout) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = "{}";
  req.timeout = timeout;
  req.timeout_cause = "timed out after " + std::to_string(timeout.count()) + "ms (the test's limit)";
  return req;
}

struct Outcome {
  Result<Response> result;
  Clock::duration took{};
};

TEST(RequestTimeout, TheCallersCauseDuringTheTransferAndTheWaitForASlot) {
  // One transfer in flight per origin: the second request waits for the
  // first one's slot, which a hung path keeps.
  Pool pool(PoolSettings{.http_version = CURL_HTTP_VERSION_1_1, .max_in_flight_per_origin = 1});
  std::atomic<bool> release{false};
  LoopbackPeer server([&](const Received& r, int) {
    for (int i = 0; i < 1000 && r.target == "/hang" && !release.load(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    return Answer(200, "OK");
  });
  auto send = [&pool](Request req) {
    return std::async(std::launch::async, [&pool, req = std::move(req)] {
      const auto start = Clock::now();
      Outcome o{Do(pool, req), {}};
      o.took = Clock::now() - start;
      return o;
    });
  };
  auto held = send(Post(server.Url("/hang"), 3000ms));
  ASSERT_TRUE(server.WaitForRequests(1));
  const Outcome waited = send(Post(server.Url("/waits"), 500ms)).get();
  EXPECT_TRUE(HasError(waited.result, "Post \"" + server.Url("/waits") +
                                          "\": timed out after 500ms (the test's limit)"));
  EXPECT_GE(waited.took, 500ms);
  EXPECT_LT(waited.took, 2500ms) << "waited for the slot past its limit";

  const Outcome in_transfer = held.get();
  EXPECT_TRUE(HasError(in_transfer.result, "Post \"" + server.Url("/hang") +
                                               "\": timed out after 3000ms (the test's limit)"));
  EXPECT_GE(in_transfer.took, 3000ms);
  EXPECT_LT(in_transfer.took, 6s);
  // The request that waited was never sent, and the slot is free again.
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(IsOk(send(Post(server.Url("/ok"), 2s)).get().result));
  release = true;
}

}  // namespace
}  // namespace platform::http

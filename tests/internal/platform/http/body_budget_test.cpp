#include "internal/platform/http/body_budget.h"

#include <gtest/gtest.h>

#include <string>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "internal/platform/http/client.h"
#include "tests/support/loopback_peer.h"

namespace platform::http {
namespace {

using testsupport::Answer;
using testsupport::LoopbackPeer;
using testsupport::Received;
using testsupport::Reply;

// The budget in all and one sender's part of it: a sender past its part is
// refused while another sender still gets room, and bytes given back serve
// at once. Bodies up to the floor are not counted per sender.
TEST(BodyBudget, OneSenderCannotTakeTheOthersRoom) {
  constexpr std::size_t F = BodyBudget::kSenderFloor;
  BodyBudget budget(10 * F, 4 * F);
  struct Step {
    const char* name;
    int lease;  // which of the leases below grows
    std::size_t bytes;
    BodyBudget::Refused want;
    std::size_t held;  // by the budget after the step
  };
  BodyBudget::Lease leases[] = {
      BodyBudget::Lease(&budget, 1), BodyBudget::Lease(&budget, 1), BodyBudget::Lease(&budget, 1),
      BodyBudget::Lease(&budget, 2), BodyBudget::Lease(&budget, 0),
  };
  const Step steps[] = {
      {"sender 1 takes its part", 0, 4 * F, BodyBudget::Refused::kNot, 4 * F},
      {"its second large body finds none left", 1, F + 1, BodyBudget::Refused::kSender, 4 * F},
      {"a small one is not counted for it", 2, 100, BodyBudget::Refused::kNot, 4 * F + 100},
      {"but grown past the floor it is", 2, F, BodyBudget::Refused::kSender, 4 * F + 100},
      {"sender 2 still has room", 3, 4 * F, BodyBudget::Refused::kNot, 8 * F + 100},
      {"no sender is bound by the budget only", 4, 2 * F - 100, BodyBudget::Refused::kNot, 10 * F},
      {"and the budget is full", 4, 1, BodyBudget::Refused::kBudget, 10 * F},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(leases[step.lease].Grow(step.bytes), step.want == BodyBudget::Refused::kNot);
    EXPECT_EQ(leases[step.lease].refused(), step.want);
    EXPECT_EQ(budget.held(), step.held);
  }
  leases[0].Reset();
  EXPECT_EQ(budget.held(), 6 * F);
  EXPECT_TRUE(leases[1].Grow(F + 1));  // sender 1's part is free again
  EXPECT_FALSE(leases[1].Grow(3 * F));  // F + 1 + 3F is past it
  EXPECT_TRUE(leases[1].Grow(3 * F - 1));
  for (auto& lease : leases) lease.Reset();
  EXPECT_EQ(budget.held(), 0u);
}

Request Query(std::string url, std::uint64_t sender, BodyBudget& budget) {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = "query=up";
  req.max_body = 1000;
  req.body_budget = &budget;
  req.sender = sender;
  return req;
}

// A body past the per-body limit gives its room back the moment it is
// refused, and one whose Content-Length says it is too large takes none:
// a legal body beside them always finds its room.
TEST(BodyBudget, RefusedBodiesGiveTheirRoomBackAtOnce) {
  const std::string big(5000, 'x');
  const std::string legal(900, 'y');
  LoopbackPeer server([&](const Received& r, int) {
    if (r.target == "/declared") return Answer(200, "OK", big);
    if (r.target == "/legal") return Answer(200, "OK", legal);
    // Chunked, without a length: 999 bytes, then more after a pause.
    Reply reply;
    reply.parts.push_back(
        {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e7\r\n" + std::string(999, 'z') + "\r\n",
         {}});
    reply.parts.push_back({"3e8\r\n" + std::string(1000, 'z') + "\r\n0\r\n\r\n", std::chrono::milliseconds(300)});
    return reply;
  });
  BodyBudget budget(1000);

  auto declared = Do(QueryPool(), Query(server.Url("/declared"), 1, budget));
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->body_error, "body larger than 1000 bytes");
  EXPECT_EQ(declared->body, "");
  EXPECT_EQ(budget.held(), 0u);  // while its answer still lives

  auto grown = Do(QueryPool(), Query(server.Url("/grows"), 2, budget));
  ASSERT_TRUE(grown.has_value());
  EXPECT_EQ(grown->body_error, "body larger than 1000 bytes");
  EXPECT_EQ(budget.held(), 0u);

  auto ok = Do(QueryPool(), Query(server.Url("/legal"), 3, budget));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->body_error, "");
  EXPECT_EQ(ok->body, legal);
  EXPECT_EQ(budget.held(), 900u);
}

}  // namespace
}  // namespace platform::http

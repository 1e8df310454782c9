#include "internal/platform/http/slot_share.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstddef>
#include <map>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/http/multi.h"

namespace platform::http {
namespace {

TEST(SlotShares, LimitsFollowThePoolsBound) {
  struct Case {
    const char* name;
    PoolSettings settings;
    ShareLimits want;
  };
  const Case kCases[] = {
      {"not shared", {.max_in_flight_per_origin = 64}, {64, 0, 0, 0}},
      {"deliveries", {.max_in_flight_per_origin = 64, .share_slots = true, .share_by_path = true},
       {64, 8, 32, 16}},
      {"queries on 2 loops", {.max_in_flight_per_origin = 64, .share_slots = true}, {64, 8, 0, 16}},
      {"queries on 15 loops", {.max_in_flight_per_origin = 9, .share_slots = true}, {9, 2, 0, 2}},
      {"tiny", {.max_in_flight_per_origin = 1, .share_slots = true, .share_by_path = true},
       {1, 1, 1, 0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const ShareLimits got = LimitsOf(c.settings);
    EXPECT_EQ(got.slots, c.want.slots);
    EXPECT_EQ(got.per_sender, c.want.per_sender);
    EXPECT_EQ(got.per_path, c.want.per_path);
    EXPECT_EQ(got.reserve, c.want.reserve);
  }
}

// Takes slots for `sender` on `path` while the shares allow, at most `n`;
// returns how many it took.
std::size_t TakeUpTo(SlotShares& shares, std::uint64_t sender, const std::string& name,
                     std::size_t n) {
  const std::uint64_t path = PathKey(name);
  std::size_t took = 0;
  while (took < n && shares.MayTake(sender, path)) {
    shares.Take(sender, path);
    ++took;
  }
  return took;
}

// Senders whose peer hangs keep every slot they get. Whatever their number
// and paths, they leave slots for a sender that holds none; one sender and
// one path never hold more than their share.
TEST(SlotShares, HungSendersLeaveSlotsForTheOthers) {
  struct Case {
    const char* name;
    std::size_t hung_senders;
    bool one_path;    // all hung senders on one path, else each on its own
    std::size_t took;  // by the hung senders together
  };
  const Case kCases[] = {
      {"one hung sender", 1, true, 8},
      {"ten on one path", 10, true, 32},
      {"ten on ten paths", 10, false, 48},
      {"twenty on twenty paths", 20, false, 48},
      {"forty on forty paths", 40, false, 48},
  };
  const ShareLimits limits{64, 8, 32, 16};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    SlotShares shares(limits);
    std::size_t took = 0;
    // Each second every hung sender asks once more, as its runs come.
    for (int second = 0; second < 64; ++second) {
      for (std::uint64_t s = 1; s <= c.hung_senders; ++s) {
        const std::string path = c.one_path ? "/hung" : "/hung/" + std::to_string(s);
        took += TakeUpTo(shares, s, path, 1);
      }
    }
    EXPECT_EQ(took, c.took);
    for (std::uint64_t s = 1; s <= c.hung_senders; ++s) EXPECT_LE(shares.HeldBy(s), 8u);
    // A healthy sender on another path still gets a slot, run after run.
    for (int run = 0; run < 100; ++run) {
      ASSERT_TRUE(shares.MayTake(1000, PathKey("/ok")));
      shares.Take(1000, PathKey("/ok"));
      shares.Give(1000, PathKey("/ok"));
    }
    EXPECT_EQ(shares.in_flight(), took);
  }
}

// The counts stay exact through any order of takes and gives, keys that
// crowd the same cells included: checked against a plain map over a long
// seeded sequence.
TEST(SlotShares, CountsStayExact) {
  SlotShares shares(ShareLimits{64, 64, 64, 0});
  std::map<std::uint64_t, std::size_t> by_sender, by_path;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> held;
  std::mt19937_64 random(29);
  for (int step = 0; step < 20000; ++step) {
    if (held.size() < 64 && (held.empty() || random() % 2 == 0)) {
      // Few distinct keys, some of them multiples of a power of two.
      const std::uint64_t sender = 1 + random() % 40 * 4096;
      const std::uint64_t path = 2 + random() % 30;  // keys 0 and 1 are one
      ASSERT_TRUE(shares.MayTake(sender, path));
      shares.Take(sender, path);
      held.emplace_back(sender, path);
      ++by_sender[sender];
      ++by_path[path];
    } else {
      const std::size_t i = random() % held.size();
      const auto [sender, path] = held[i];
      held[i] = held.back();
      held.pop_back();
      shares.Give(sender, path);
      --by_sender[sender];
      --by_path[path];
    }
    if (step % 97 != 0) continue;
    for (const auto& [sender, n] : by_sender) ASSERT_EQ(shares.HeldBy(sender), n) << step;
    for (const auto& [path, n] : by_path) ASSERT_EQ(shares.HeldOn(path), n) << step;
  }
  EXPECT_EQ(shares.in_flight(), held.size());
}

// Without shares the origin's bound is all there is: a single sender may
// take every slot.
TEST(SlotShares, UnsharedPoolBoundsOnlyTheOrigin) {
  SlotShares shares(LimitsOf(PoolSettings{.max_in_flight_per_origin = 4}));
  EXPECT_EQ(TakeUpTo(shares, 1, "/a", 10), 4u);
  EXPECT_FALSE(shares.MayTake(2, PathKey("/b")));
  shares.Give(1, PathKey("/a"));
  EXPECT_TRUE(shares.MayTake(2, PathKey("/b")));
}

// Runs what is ready on `ctx`; a parked waiter keeps the context busy, so
// run() would never return.
void Settle(asio::io_context& ctx) {
  for (int i = 0; i < 10; ++i) {
    ctx.restart();
    ctx.poll();
  }
}

// On a loop: a request held back by its share waits without holding back
// the requests behind it, and takes its slot as soon as its share frees.
TEST(MultiSlots, AHeldBackWaiterHoldsBackNobodyBehindIt) {
  asio::io_context ctx;
  Multi multi(ctx.get_executor(), PoolSettings{.max_in_flight_per_origin = 16, .share_slots = true});
  const std::string origin = "http://127.0.0.1:1";
  std::vector<Multi::Slot> held;
  std::vector<std::string> order;
  auto acquire = [&](std::uint64_t sender, std::string name) -> asio::awaitable<void> {
    auto slot = co_await multi.AcquireSlot(origin, std::nullopt, sender, PathKey("/p"));
    if (slot) {
      order.push_back(name);
      held.push_back(std::move(*slot));
    }
  };
  // Sender 1 takes its share of 2 slots; its third request waits.
  for (const char* name : {"1a", "1b", "1c"}) asio::co_spawn(ctx, acquire(1, name), asio::detached);
  Settle(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"1a", "1b"}));
  EXPECT_EQ(multi.Waiting(), 1u);
  // Sender 2, coming later, is not held back by it.
  asio::co_spawn(ctx, acquire(2, "2a"), asio::detached);
  Settle(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"1a", "1b", "2a"}));
  // A slot of sender 2 frees: sender 1 is still at its share and waits on.
  held.erase(held.begin() + 2);
  Settle(ctx);
  EXPECT_EQ(multi.Waiting(), 1u);
  // A slot of sender 1 frees: its waiter takes it.
  held.erase(held.begin());
  Settle(ctx);
  EXPECT_EQ(order, (std::vector<std::string>{"1a", "1b", "2a", "1c"}));
  EXPECT_EQ(multi.Waiting(), 0u);
  held.clear();
  Settle(ctx);
}

}  // namespace
}  // namespace platform::http

#include "internal/platform/http/request_budget.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform::http {
namespace {

constexpr int kG = RequestBudget::kGenerations;

// Starts a transfer whose probe, if it is one, finds its connection ready
// at once.
RequestBudget::Start StartOpened(RequestBudget& b) {
  const RequestBudget::Start s = b.Started();
  if (s.probe) b.Opened(s.generation);
  return s;
}

// A connection that carries `answered` transfers, all answered, and one
// more in flight when the server ends it.
void EndedByTheServer(RequestBudget& b, std::size_t answered) {
  std::vector<int> generations;
  for (std::size_t i = 0; i <= answered; ++i) generations.push_back(StartOpened(b).generation);
  for (std::size_t i = 0; i < answered; ++i) b.Done(generations[i], true);
  b.ConnectionEnded(generations.back(), /*busy=*/true);
  b.Done(generations.back(), false);
}

// A budget that has learnt a limit of `limit`, its current generation
// spent.
RequestBudget Learnt(std::size_t limit) {
  RequestBudget b;
  EndedByTheServer(b, limit);
  return b;
}

TEST(RequestBudget, LearnsTheLimitFromTheConnectionsTheServerEndedWhileBusy) {
  struct Case {
    std::string name;
    std::vector<std::size_t> ends;  // answers on each connection the server ended while busy
    std::size_t budget;
  };
  const Case cases[] = {
      {"one end", {100}, 99},
      // No connection carries more than a limit known, so a count below
      // the server's sticks: more connections, none lost.
      {"answers lost below the limit", {97, 100}, 96},
      {"a first end of another cause", {12, 100}, 11},
      {"the least limit", {8}, 7},
      {"below it, nothing", {7, 7}, 0},
      {"a lower limit, twice, takes over", {100, 50, 50}, 49},
      {"two lower ends that agree within a quarter: the larger", {100, 40, 50}, 49},
      {"a lower end once does not", {100, 50}, 99},
      {"lower ends that do not agree do not", {100, 20, 50}, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestBudget b;
    for (std::size_t n : c.ends) EndedByTheServer(b, n);
    EXPECT_EQ(b.budget(), c.budget);
  }
}

TEST(RequestBudget, OnlyBusyEndsOfAFreshConnectionTeach) {
  RequestBudget idle;
  for (int turn = 0; turn < 2; ++turn) {
    std::vector<int> generations;
    for (int i = 0; i < 100; ++i) generations.push_back(StartOpened(idle).generation);
    for (int g : generations) idle.Done(g, true);
    idle.ConnectionEnded(generations.back(), /*busy=*/false);
  }
  EXPECT_EQ(idle.budget(), 0u) << "an idle end tells an idle limit, not a request limit";

  // A connection that ended is not counted again: a generation is fresh
  // only from its opening. (Counted, two such ends would lower the limit.)
  RequestBudget stale;
  EndedByTheServer(stale, 100);
  for (int turn = 0; turn < 2; ++turn) {
    const int g = StartOpened(stale).generation;
    stale.ConnectionEnded(g, /*busy=*/false);
    for (int i = 0; i < 60; ++i) stale.Done(g, true);
    stale.ConnectionEnded(g, /*busy=*/true);
  }
  EXPECT_EQ(stale.budget(), 99u);
}

TEST(RequestBudget, WithoutALimitLibcurlHasItsWay) {
  RequestBudget b;
  const int first = b.Started().generation;
  for (int i = 0; i < 10000; ++i) {
    const RequestBudget::Start s = b.Started();
    ASSERT_EQ(s.generation, first);
    ASSERT_FALSE(s.probe || s.held) << "libcurl's own wait opens the first connection for all";
    b.Done(s.generation, true);
  }
  // Connections that end after fewer answers than a limit may have, or
  // idle, leave the transfers on their generation.
  RequestBudget few;
  EndedByTheServer(few, RequestBudget::kLeastLimit - 1);
  EndedByTheServer(few, RequestBudget::kLeastLimit - 1);
  const RequestBudget::Start s = few.Started();
  few.Done(s.generation, true);
  few.ConnectionEnded(s.generation, /*busy=*/false);
  const RequestBudget::Start after = few.Started();
  EXPECT_EQ(after.generation, s.generation);
  EXPECT_FALSE(after.probe || after.held);
  EXPECT_EQ(few.TakeRetirements(), 0u);
}

TEST(RequestBudget, TheNextGenerationOpensWhileTheCurrentTakesTheRestOfItsShare) {
  RequestBudget b = Learnt(9);
  ASSERT_EQ(b.budget(), 8u);
  const int current = StartOpened(b).generation;  // the first of a fresh turn
  b.TakeRetirements();  // the generation it took over from
  for (int i = 1; i < 6; ++i) ASSERT_EQ(b.Started().generation, current) << i;
  // Three quarters of 8: the seventh opens the next generation.
  const RequestBudget::Start probe = b.Started();
  ASSERT_TRUE(probe.probe);
  ASSERT_NE(probe.generation, current);
  const RequestBudget::Start seventh = b.Started();
  EXPECT_EQ(seventh.generation, current) << "the rest of the share, while the next opens";
  b.Opened(probe.generation);
  const RequestBudget::Start eighth = b.Started();
  EXPECT_EQ(eighth.generation, current) << "the rest of the share first, the next ready or not";
  const RequestBudget::Start now = b.Started();
  EXPECT_EQ(now.generation, probe.generation) << "past the share: the next";
  EXPECT_FALSE(now.held);
  EXPECT_EQ(b.TakeRetirements(), 0u) << "the spent generation has transfers in flight";
  for (int i = 0; i < 7; ++i) b.Done(current, true);
  EXPECT_EQ(b.TakeRetirements(), 0u);
  b.Done(current, true);
  EXPECT_EQ(b.TakeRetirements(), 1u << current) << "its last transfer is over: retired";
}

TEST(RequestBudget, HeldTransfersFillAGenerationToItsShareOnly) {
  RequestBudget b = Learnt(9);
  ASSERT_EQ(b.budget(), 8u);
  // A burst, none answered yet: each generation takes its share, then
  // the next one opens.
  std::vector<int> per(kG, 0);
  for (int i = 0; i < 8 * kG; ++i) ++per[b.Started().generation];
  for (int g = 0; g < kG; ++g) EXPECT_EQ(per[g], 8) << "generation " << g;
}

TEST(RequestBudget, AGenerationThatTakesNoMoreIsRetiredOnceIdle) {
  RequestBudget b = Learnt(9);
  const int current = StartOpened(b).generation;
  b.Done(current, true);
  b.TakeRetirements();  // the generation it took over from
  for (int i = 1; i < 6; ++i) b.Done(StartOpened(b).generation, true);
  const RequestBudget::Start probe = b.Started();
  ASSERT_TRUE(probe.probe);
  b.Opened(probe.generation);
  for (int i = 0; i < 2; ++i) b.Done(b.Started().generation, true);  // the rest of its share
  EXPECT_EQ(b.TakeRetirements(), 0u) << "it takes the rest of its share first";
  EXPECT_EQ(b.Started().generation, probe.generation);
  EXPECT_EQ(b.TakeRetirements(), 1u << current);
}

// Transfers that end soon: the same two generations take turns, so that
// their TLS sessions stay in libcurl's cache; none carries more than its
// share in a turn.
TEST(RequestBudget, TheFirstIdleGenerationTakesTheNextTurn) {
  RequestBudget b = Learnt(9);
  std::vector<int> probes;
  std::vector<std::size_t> carried(kG, 0);
  for (int i = 0; i < 20 * kG; ++i) {
    const RequestBudget::Start s = StartOpened(b);
    b.Done(s.generation, true);
    if (s.probe) {
      probes.push_back(s.generation);
      carried[s.generation] = 0;
    }
    ASSERT_LE(++carried[s.generation], b.budget()) << "transfer " << i;
  }
  ASSERT_GT(probes.size(), 10u);
  for (std::size_t t = 2; t < probes.size(); ++t) {
    EXPECT_EQ(probes[t], probes[t - 2]) << "turn " << t;
    EXPECT_NE(probes[t], probes[t - 1]) << "turn " << t;
  }
}

TEST(RequestBudget, AGenerationStillBusyIsSkippedUntilItsTransfersAreOver) {
  RequestBudget b = Learnt(9);
  const RequestBudget::Start hung = StartOpened(b);  // never ends, for now
  for (std::size_t i = 0; i < b.budget(); ++i) {  // the rest of its turn, and a probe
    const RequestBudget::Start s = StartOpened(b);
    b.Done(s.generation, true);
  }
  for (int i = 0; i < 20 * kG; ++i) {
    const RequestBudget::Start s = StartOpened(b);
    EXPECT_NE(s.generation, hung.generation) << "transfer " << i;
    b.Done(s.generation, true);
  }
  b.TakeRetirements();
  b.Done(hung.generation, false);
  EXPECT_EQ(b.TakeRetirements(), 1u << hung.generation) << "its last transfer is over: retired";
}

TEST(RequestBudget, WithEveryOtherGenerationBusyTheCurrentGoesOnPastItsShare) {
  RequestBudget b = Learnt(9);
  std::vector<std::vector<RequestBudget::Start>> by(kG);
  for (int i = 0; i < 8 * kG; ++i) {
    const RequestBudget::Start s = StartOpened(b);
    by[s.generation].push_back(s);  // none over
  }
  const int last = b.Started().generation;
  for (int i = 0; i < 10; ++i) {
    const RequestBudget::Start s = b.Started();
    EXPECT_EQ(s.generation, last) << "start " << i << ": no generation is free";
    EXPECT_FALSE(s.held);
  }
  const int freed = (last + 3) % kG;
  for (const auto& s : by[freed]) b.Done(s.generation, true);
  const RequestBudget::Start probe = b.Started();
  EXPECT_TRUE(probe.probe);
  EXPECT_EQ(probe.generation, freed) << "the first free one takes the turn";
}

TEST(RequestBudget, WithALimitAConnectionEndedOtherwiseSpendsItsGeneration) {
  RequestBudget b = Learnt(9);
  const RequestBudget::Start s = StartOpened(b);
  b.Done(s.generation, true);
  b.TakeRetirements();
  b.ConnectionEnded(s.generation, /*busy=*/false);  // the server closed it while idle
  const RequestBudget::Start next = b.Started();
  EXPECT_NE(next.generation, s.generation) << "a fresh connection, counted afresh";
  EXPECT_TRUE(next.probe);
  EXPECT_EQ(b.TakeRetirements(), 1u << s.generation);
  const RequestBudget::Start more = b.Started();
  EXPECT_EQ(more.generation, next.generation);
  EXPECT_TRUE(more.held) << "the ended connection takes no more";
}

TEST(RequestBudget, EveryConnectionClosedLeavesTheNextToLibcurl) {
  RequestBudget b = Learnt(9);
  const RequestBudget::Start s = StartOpened(b);
  b.Done(s.generation, true);
  b.ConnectionsClosed();
  const RequestBudget::Start first = b.Started();
  EXPECT_FALSE(first.probe || first.held) << "libcurl's own wait serves a cache without the origin";
  for (int i = 1; i < 6; ++i) EXPECT_EQ(b.Started().generation, first.generation);
  EXPECT_TRUE(b.Started().probe) << "its share still counts";
}

}  // namespace
}  // namespace platform::http

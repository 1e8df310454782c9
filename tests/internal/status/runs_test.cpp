// The run slot: what a sequence of runs leaves in it, the oldest run in
// flight while runs overlap and end in any order, and readers beside
// writers on several threads (run under ThreadSanitizer by the unit stage).
#include "internal/status/runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::cron::RunResult;
using status::RunSlot;
using status::WallTime;

const WallTime kT0 = WallTime(std::chrono::seconds(1'800'000'000));

TEST(RunSlot, CountsFailuresInARowUntilASuccess) {
  RunSlot slot;
  EXPECT_FALSE(slot.Read().last_run);
  struct Step {
    RunResult result;
    const char* error;  // the run's own, for a failure or fault
    std::uint64_t in_a_row;
    const char* shown;  // the last run's error as read
  };
  const Step steps[] = {
      {RunResult::kFailure, "Post \"http://h/api/v1/query\": refused", 1,
       "Post \"http://h/api/v1/query\": refused"},
      {RunResult::kFault, "cron: panic running job: matrix", 2, "cron: panic running job: matrix"},
      {RunResult::kSkipped, nullptr, 3, status::kSkippedText.data()},
      {RunResult::kSuccess, nullptr, 0, nullptr},
      {RunResult::kFailure, nullptr, 1, ""},  // a failure that told nothing
  };
  WallTime at = kT0;
  for (const Step& s : steps) {
    SCOPED_TRACE(static_cast<int>(s.result));
    at += 10s;
    if (s.result == RunResult::kSkipped) {
      slot.Skipped(at);
    } else {
      slot.Started(at, 250ms, 10s);
      if (s.error != nullptr) slot.Failed(s.error);
      slot.Ended(at + 2s, s.result, 2s);
    }
    const status::RunSnapshot r = slot.Read();
    ASSERT_TRUE(r.last_run);
    EXPECT_EQ(r.last_run->result, s.result);
    EXPECT_EQ(r.consecutive_failures, s.in_a_row);
    if (s.shown == nullptr) {
      EXPECT_EQ(r.last_run->error, nullptr);
    } else {
      ASSERT_NE(r.last_run->error, nullptr);
      EXPECT_EQ(*r.last_run->error, s.shown);
    }
    EXPECT_EQ(r.in_flight, 0u);
    EXPECT_FALSE(r.oldest_in_flight);
  }
  const status::RunSnapshot r = slot.Read();
  EXPECT_EQ(r.last_success, kT0 + 40s + 2s);
  EXPECT_EQ(r.last_run->start, kT0 + 50s);
  EXPECT_DOUBLE_EQ(r.last_run->seconds, 2.0);
  // Due 250 ms before the start, at a whole second, next 10 s later.
  EXPECT_EQ(r.next_due, std::chrono::system_clock::to_time_t(kT0 + 50s) - 1 + 10);
}

TEST(RunSlot, TheOldestRunInFlightFollowsTheRunsThatEnd) {
  RunSlot slot;
  slot.Started(kT0, 0s, 1s);
  slot.Started(kT0 + 1s, 0s, 1s);
  slot.Started(kT0 + 2s, 0s, 1s);
  EXPECT_EQ(slot.InFlight(), 3u);
  EXPECT_EQ(slot.OldestInFlight(), kT0);
  // The middle one ends first: the oldest stays.
  slot.Ended(kT0 + 5s, RunResult::kSuccess, 4s);
  EXPECT_EQ(slot.OldestInFlight(), kT0);
  // The oldest ends: the newest is all that is left.
  slot.Ended(kT0 + 6s, RunResult::kFailure, 6s);
  EXPECT_EQ(slot.InFlight(), 1u);
  EXPECT_EQ(slot.OldestInFlight(), kT0 + 2s);
  slot.Ended(kT0 + 7s, RunResult::kSuccess, 5s);
  EXPECT_EQ(slot.InFlight(), 0u);
  EXPECT_FALSE(slot.OldestInFlight());
  EXPECT_FALSE(slot.Read().next_due == std::nullopt);
}

TEST(RunSlot, AnEntryWithoutANextTimeHasNoNextDue) {
  RunSlot slot;
  slot.Started(kT0, 0s, std::nullopt);
  EXPECT_FALSE(slot.Read().next_due);
}

// Runs start and end on several threads while others read: every read is
// whole (ThreadSanitizer finds a race), and the counts come out even.
TEST(RunSlot, ReadersBesideWriters) {
  RunSlot slot;
  constexpr int kWriters = 4;
  constexpr int kRuns = 2000;
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const status::RunSnapshot r = slot.Read();
      if (r.last_run && r.last_run->error) {
        EXPECT_LE(r.last_run->error->size(), 10u);
      }
      static_cast<void>(slot.OldestInFlight());
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&slot, w] {
      for (int i = 0; i < kRuns; ++i) {
        const WallTime at = kT0 + std::chrono::milliseconds(i);
        slot.Started(at, 0s, 1s);
        if ((i + w) % 2 == 0) slot.Failed("refused");
        slot.Ended(at + 1ms, (i + w) % 2 == 0 ? RunResult::kFailure : RunResult::kSuccess, 1ms);
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  reader.join();
  EXPECT_EQ(slot.InFlight(), 0u);
  EXPECT_FALSE(slot.OldestInFlight());
}

}  // namespace

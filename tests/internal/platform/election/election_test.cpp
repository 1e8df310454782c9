// The election against a real etcd: who leads, who stands by, how the
// leader fences itself when etcd goes silent, and how a resignation hands
// the key over at once. The election's time is the test's manual clock:
// a test says how much time passes and waits for the election to wait
// again, so nothing sleeps and every figure is exact; only etcd's own
// leases run on real time, and every test is over long before they could.

#include "internal/platform/election/election.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "internal/platform/election/gateway.h"
#include "internal/platform/engine/engine.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/manual_clock.h"
#include "tests/support/process.h"

namespace platform::election {
namespace {

using namespace std::chrono_literals;
using testsupport::EtcdServer;

class Counting final : public Observer {
 public:
  void Leading(bool leading) override {
    leading_ = leading;
    ++changes_;
  }
  void Error() override { ++errors_; }
  std::atomic<bool> leading_{false};
  std::atomic<int> changes_{0};
  std::atomic<int> errors_{0};
};

// Elections on loops of their own, reading `clock` and sending through
// `transport` on `pool`. Destroyed in the right order: the elections a test
// makes, then the loops, then what they used.
struct Rig {
  testsupport::ManualClock clock;
  http::FetchTransport transport;
  http::Pool pool{PoolSettings()};
  engine::Engine engine{2};
  asio::any_io_executor Loop(std::size_t i) {
    engine.Start();
    return engine.Executor(i);
  }
  // Returns once `n` elections have done all that the time so far asks of
  // them and wait on the clock again.
  [[nodiscard]] bool Settled(std::size_t n) { return clock.WaitForWaits(n); }
};

Settings Make(const std::vector<std::string>& endpoints, const std::string& key, std::string value,
              std::chrono::seconds ttl = 2s) {
  return Settings{endpoints, key, ttl, std::move(value)};
}

// The value of `key` on `etcd`, or "" when it does not exist.
std::string Holder(const EtcdServer& etcd, const std::string& key) {
  const std::string answer = testsupport::HttpPost(etcd.port(), "/v3/kv/range", RangeBody(key));
  const auto pos = answer.find("\r\n\r\n");
  if (pos == std::string::npos) return "?";
  const auto holder = DecodeRange(answer.substr(pos + 4));
  if (!holder) return "?";
  return *holder ? (*holder)->value : "";
}

TEST(Fresh, HalfTheTtl) {
  const Steady::time_point t0{};
  EXPECT_TRUE(Fresh(t0, t0, 4s));
  EXPECT_TRUE(Fresh(t0, t0 + 1999ms, 4s));
  EXPECT_FALSE(Fresh(t0, t0 + 2s, 4s));
  EXPECT_FALSE(Fresh(t0, t0 + 1h, 4s));
}

TEST(UntilPoll, JustBeforeTheNextWholeSecond) {
  struct Case {
    int into_ms, want_ms;
  };
  constexpr Case kCases[] = {{0, 800}, {500, 300}, {700, 100}, {750, 1050}, {800, 1000}, {999, 801}};
  const auto second = std::chrono::system_clock::from_time_t(1'714'557'600);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.into_ms);
    EXPECT_EQ(UntilPoll(second + std::chrono::milliseconds(c.into_ms)).count(), c.want_ms);
  }
}

TEST(Election, OneLeadsTheOtherStandsByAndTakesOverOnResign) {
  EtcdServer etcd;
  testsupport::LogCapture log;
  Rig rig;
  Counting seen_a, seen_b;
  Election a(Make({etcd.url()}, "/p2k/one", "host-a 1"), rig.clock, rig.transport, rig.pool, &seen_a);
  a.Start(rig.Loop(0));
  ASSERT_TRUE(rig.Settled(1));
  ASSERT_TRUE(a.MayLead()) << log.Text();
  Election b(Make({etcd.url()}, "/p2k/one", "host-b 2"), rig.clock, rig.transport, rig.pool, &seen_b);
  b.Start(rig.Loop(1));
  ASSERT_TRUE(rig.Settled(2));
  EXPECT_NE(log.Text().find("held by host-a 1"), std::string::npos) << log.Text();
  EXPECT_EQ(Holder(etcd, "/p2k/one"), "host-a 1");
  // Several keep-alives and reads later (3 s at a ttl of 2 s), nothing has
  // changed hands.
  for (int i = 0; i < 6; ++i) {
    rig.clock.Advance(500ms);
    ASSERT_TRUE(rig.Settled(2));
    EXPECT_TRUE(a.MayLead());
    EXPECT_FALSE(b.MayLead());
  }

  a.Resign();
  EXPECT_FALSE(a.MayLead());
  // The standby takes the key at its next read, within a second: the
  // poll, not the ttl.
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.Settled(1));
  EXPECT_TRUE(b.MayLead()) << log.Text();
  EXPECT_EQ(Holder(etcd, "/p2k/one"), "host-b 2");
  b.Resign();
  EXPECT_EQ(Holder(etcd, "/p2k/one"), "");

  const std::string text = log.Text();
  EXPECT_NE(text.find(R"("msg":"Leader election: leading /p2k/one")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("msg":"Leader election: standing by, /p2k/one held by host-a 1")"),
            std::string::npos);
  EXPECT_NE(text.find(R"("msg":"Leader election: stepped down: shutting down")"), std::string::npos);
  // Standing by is said once per holder, not once per poll.
  std::size_t standing = 0;
  for (std::size_t p = 0; (p = text.find("standing by", p)) != std::string::npos; ++p) ++standing;
  EXPECT_EQ(standing, 1u);
  EXPECT_FALSE(seen_a.leading_);
  EXPECT_EQ(seen_a.changes_, 2);  // up, then down
  EXPECT_EQ(seen_b.changes_, 2);
  EXPECT_EQ(seen_a.errors_ + seen_b.errors_, 0);
}

// Sends through the transport it is given and notes each request's URL.
class Recording final : public http::Transport {
 public:
  asio::awaitable<Result<http::Response>> Send(http::Pool& pool, http::Request req) override {
    {
      std::lock_guard lock(mu_);
      sent_.push_back(req.method + " " + req.url);
    }
    co_return co_await inner_.Send(pool, std::move(req));
  }
  std::vector<std::string> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  http::FetchTransport inner_;
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
};

// Every request to etcd goes through the transport the election is given:
// the read, the lease, the claim, and at the end the lease given back.
TEST(Election, SendsEveryRequestThroughItsTransport) {
  EtcdServer etcd;
  testsupport::LogCapture log;
  Rig rig;
  Recording recording;
  Election a(Make({etcd.url()}, "/p2k/seam", "host-a 1"), rig.clock, recording, rig.pool);
  a.Start(rig.Loop(0));
  ASSERT_TRUE(rig.Settled(1));
  ASSERT_TRUE(a.MayLead()) << log.Text();
  rig.clock.Advance(700ms);
  ASSERT_TRUE(rig.Settled(1));
  a.Resign();
  const std::string base = "POST " + etcd.url();
  const std::vector<std::string> want = {base + "/v3/kv/range", base + "/v3/lease/grant",
                                         base + "/v3/kv/txn", base + "/v3/lease/keepalive",
                                         base + "/v3/lease/revoke"};
  EXPECT_EQ(recording.Sent(), want);
}

// A third of the ttl between keep-alives, also where the ttl does not
// divide into whole seconds: at 2s one every 667 ms, not one after the
// other without pause.
TEST(Election, KeepsTheLeaseAliveEveryThirdOfTheTtl) {
  EtcdServer etcd;
  testsupport::LogCapture log;
  Rig rig;
  Counting seen;
  Election a(Make({etcd.url()}, "/p2k/alive", "host-a 1", 2s), rig.clock, rig.transport, rig.pool, &seen);
  a.Start(rig.Loop(0));
  ASSERT_TRUE(rig.Settled(1));
  ASSERT_TRUE(a.MayLead()) << log.Text();
  const std::uint64_t before = rig.clock.WaitsBegun();
  // Due at 666, then 666 ms after each one sent (at 700, 1400, 2100, 2800).
  for (int i = 0; i < 30; ++i) {
    rig.clock.Advance(100ms);
    ASSERT_TRUE(rig.Settled(1));
    EXPECT_TRUE(a.MayLead());
  }
  EXPECT_EQ(rig.clock.WaitsBegun() - before, 4u);
  EXPECT_EQ(seen.errors_, 0);
  a.Resign();
}

TEST(Election, FencesItselfBeforeTheLeaseCanExpireAndLeadsAgainAfter) {
  EtcdServer etcd;
  testsupport::LogCapture log;
  Rig rig;
  Election a(Make({etcd.url()}, "/p2k/fence", "host-a 1", 4s), rig.clock, rig.transport, rig.pool);
  a.Start(rig.Loop(0));
  ASSERT_TRUE(rig.Settled(1));
  ASSERT_TRUE(a.MayLead()) << log.Text();

  etcd.Pause();
  // The keep-alive due at ttl/3 gets no answer; the leader leads on while
  // its last good one is younger than ttl/2.
  rig.clock.Advance(1500ms);
  ASSERT_TRUE(rig.Settled(1));
  EXPECT_TRUE(a.MayLead());
  // At ttl/2 it stops at once, whatever etcd does: well before the 4 s
  // lease can run out.
  rig.clock.Advance(500ms);
  EXPECT_FALSE(a.MayLead());
  ASSERT_TRUE(rig.Settled(1));
  // A frozen etcd holds the leader's requests: it stays fenced.
  rig.clock.Advance(200ms);
  ASSERT_TRUE(rig.Settled(1));
  EXPECT_FALSE(a.MayLead());
  EXPECT_NE(log.Text().find(R"("msg":"Leader election: stepped down: no keep-alive for 2000 ms: Post \")" +
                            etcd.url() + "/v3/lease/keepalive"),
            std::string::npos)
      << log.Text();

  etcd.Resume();
  for (int i = 0; i < 10 && !a.MayLead(); ++i) {
    rig.clock.Advance(1s);
    ASSERT_TRUE(rig.Settled(1));
  }
  EXPECT_TRUE(a.MayLead()) << log.Text();
  a.Resign();
}

TEST(Election, UsesTheNextEndpointWhenOneFails) {
  EtcdServer etcd;
  testsupport::LogCapture log;
  Rig rig;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  Counting seen;
  Election a(Make({dead, etcd.url()}, "/p2k/turn", "host-a 1"), rig.clock, rig.transport, rig.pool, &seen);
  a.Start(rig.Loop(0));
  ASSERT_TRUE(rig.Settled(1));
  EXPECT_FALSE(a.MayLead());
  EXPECT_EQ(seen.errors_, 1);
  // The retry after the first backoff goes to the next endpoint.
  rig.clock.Advance(100ms);
  ASSERT_TRUE(rig.Settled(1));
  EXPECT_TRUE(a.MayLead()) << log.Text();
  EXPECT_EQ(seen.errors_, 1);
  a.Resign();
}

TEST(Election, UnreachableEtcdNeverLeadsAndWarnsEvery30Seconds) {
  testsupport::LogCapture log;
  Rig rig;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  Counting seen;
  Election a(Make({dead}, "/p2k/none", "host-a 1"), rig.clock, rig.transport, rig.pool, &seen);
  a.Start(rig.Loop(0));
  ASSERT_TRUE(rig.Settled(1));
  const auto warnings = [&] {
    const std::string text = log.Text();
    int n = 0;
    for (std::size_t p = 0; (p = text.find("etcd unreachable", p)) != std::string::npos; ++p) ++n;
    return n;
  };
  // Backing off to one try a second, and saying so once in 30 s.
  for (int i = 0; i < 29; ++i) {
    rig.clock.Advance(1s);
    ASSERT_TRUE(rig.Settled(1));
    EXPECT_FALSE(a.MayLead());
  }
  EXPECT_EQ(seen.errors_, 30);
  EXPECT_EQ(warnings(), 1);
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.Settled(1));
  EXPECT_EQ(warnings(), 2);
  a.Resign();
  const std::string text = log.Text();
  EXPECT_NE(text.find(R"("msg":"Leader election: etcd unreachable: Post \")" + dead), std::string::npos)
      << text;
}

TEST(Election, WaitsForAForeignHolderToGo) {
  EtcdServer etcd;
  testsupport::LogCapture log;
  Rig rig;
  // Another instance, played by hand: a lease and the key on it.
  const std::string grant = testsupport::HttpPost(etcd.port(), "/v3/lease/grant", GrantBody(30s));
  const auto lease = DecodeGrant(grant.substr(grant.find("\r\n\r\n") + 4));
  ASSERT_TRUE(lease.has_value()) << grant;
  testsupport::HttpPost(etcd.port(), "/v3/kv/txn", ClaimBody("/p2k/foreign", "other 7", *lease));
  ASSERT_EQ(Holder(etcd, "/p2k/foreign"), "other 7");

  Election b(Make({etcd.url()}, "/p2k/foreign", "host-b 2"), rig.clock, rig.transport, rig.pool);
  b.Start(rig.Loop(1));
  ASSERT_TRUE(rig.Settled(1));
  EXPECT_NE(log.Text().find("held by other 7"), std::string::npos) << log.Text();
  EXPECT_FALSE(b.MayLead());
  testsupport::HttpPost(etcd.port(), "/v3/lease/revoke", LeaseBody(*lease));
  rig.clock.Advance(1s);
  ASSERT_TRUE(rig.Settled(1));
  EXPECT_TRUE(b.MayLead()) << log.Text();
  EXPECT_EQ(Holder(etcd, "/p2k/foreign"), "host-b 2");
  b.Resign();
}

}  // namespace
}  // namespace platform::election

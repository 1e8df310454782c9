// The election against a real etcd: who leads, who stands by, how the
// leader fences itself when etcd goes silent, and how a resignation hands
// the key over at once.

#include "internal/platform/election/election.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "internal/platform/election/gateway.h"
#include "internal/platform/engine/engine.h"
#include "tests/support/etcd_server.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace platform::election {
namespace {

using namespace std::chrono_literals;
using testsupport::EtcdServer;

// Polls `done` every 20 ms for at most `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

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

asio::any_io_executor Loop(std::size_t i) {
  engine::Default().Start();
  return engine::Default().Executor(i);
}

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
  Counting seen_a, seen_b;
  Election a(Make({etcd.url()}, "/p2k/one", "host-a 1"), &seen_a);
  a.Start(Loop(0));
  ASSERT_TRUE(WaitFor([&] { return a.MayLead(); }, 5s));
  Election b(Make({etcd.url()}, "/p2k/one", "host-b 2"), &seen_b);
  b.Start(Loop(1));
  ASSERT_TRUE(WaitFor([&] { return log.Text().find("held by host-a 1") != std::string::npos; }, 5s))
      << log.Text();
  EXPECT_EQ(Holder(etcd, "/p2k/one"), "host-a 1");
  // Several keep-alives later, nothing has changed hands.
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(a.MayLead());
  EXPECT_FALSE(b.MayLead());

  const auto resigned = Steady::now();
  a.Resign();
  EXPECT_FALSE(a.MayLead());
  ASSERT_TRUE(WaitFor([&] { return b.MayLead(); }, 2s)) << log.Text();
  EXPECT_LT(Steady::now() - resigned, 1500ms);  // the poll, not the ttl
  EXPECT_EQ(Holder(etcd, "/p2k/one"), "host-b 2");
  b.Resign();
  EXPECT_TRUE(WaitFor([&] { return Holder(etcd, "/p2k/one").empty(); }, 2s));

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

TEST(Election, FencesItselfBeforeTheLeaseCanExpireAndLeadsAgainAfter) {
  EtcdServer etcd;
  testsupport::LogCapture log;
  Election a(Make({etcd.url()}, "/p2k/fence", "host-a 1", 4s));
  a.Start(Loop(0));
  ASSERT_TRUE(WaitFor([&] { return a.MayLead(); }, 5s));

  etcd.Pause();
  const auto paused = Steady::now();
  ASSERT_TRUE(WaitFor([&] { return !a.MayLead(); }, 4s));
  // The last keep-alive was sent at most ttl/3 before the pause; the fence
  // falls ttl/2 after it, so before the 4 s lease can run out.
  EXPECT_LT(Steady::now() - paused, 2100ms);
  // A frozen etcd holds the leader's requests: it must stay fenced.
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(a.MayLead());
  }
  etcd.Resume();
  ASSERT_TRUE(WaitFor([&] { return a.MayLead(); }, 6s)) << log.Text();
  const std::string text = log.Text();
  EXPECT_NE(text.find(R"("msg":"Leader election: stepped down: no keep-alive for )"),
            std::string::npos)
      << text;
  a.Resign();
}

TEST(Election, UsesTheNextEndpointWhenOneFails) {
  EtcdServer etcd;
  testsupport::LogCapture log;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  Counting seen;
  Election a(Make({dead, etcd.url()}, "/p2k/turn", "host-a 1"), &seen);
  a.Start(Loop(0));
  ASSERT_TRUE(WaitFor([&] { return a.MayLead(); }, 5s)) << log.Text();
  EXPECT_GE(seen.errors_, 1);
  a.Resign();
}

TEST(Election, UnreachableEtcdNeverLeadsAndWarnsOnce) {
  testsupport::LogCapture log;
  const std::string dead = "http://127.0.0.1:" + std::to_string(testsupport::FreePort());
  Counting seen;
  Election a(Make({dead}, "/p2k/none", "host-a 1"), &seen);
  a.Start(Loop(0));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(a.MayLead());
  }
  a.Resign();
  EXPECT_GE(seen.errors_, 3);  // it kept trying, with backoff
  const std::string text = log.Text();
  const auto first = text.find(R"("msg":"Leader election: etcd unreachable: Post \")" + dead);
  EXPECT_NE(first, std::string::npos) << text;
  const auto again = text.find("etcd unreachable", text.find("etcd unreachable") + 1);
  EXPECT_EQ(again, std::string::npos) << text;  // once per 30 s
}

TEST(Election, WaitsForAForeignHolderToGo) {
  EtcdServer etcd;
  testsupport::LogCapture log;
  // Another instance, played by hand: a lease and the key on it.
  const std::string grant = testsupport::HttpPost(etcd.port(), "/v3/lease/grant", GrantBody(30s));
  const auto lease = DecodeGrant(grant.substr(grant.find("\r\n\r\n") + 4));
  ASSERT_TRUE(lease.has_value()) << grant;
  testsupport::HttpPost(etcd.port(), "/v3/kv/txn", ClaimBody("/p2k/foreign", "other 7", *lease));
  ASSERT_EQ(Holder(etcd, "/p2k/foreign"), "other 7");

  Election b(Make({etcd.url()}, "/p2k/foreign", "host-b 2"));
  b.Start(Loop(1));
  ASSERT_TRUE(WaitFor([&] { return log.Text().find("held by other 7") != std::string::npos; }, 5s));
  EXPECT_FALSE(b.MayLead());
  testsupport::HttpPost(etcd.port(), "/v3/lease/revoke", LeaseBody(*lease));
  ASSERT_TRUE(WaitFor([&] { return b.MayLead(); }, 2s));
  EXPECT_EQ(Holder(etcd, "/p2k/foreign"), "host-b 2");
  b.Resign();
}

}  // namespace
}  // namespace platform::election

// Two instances of the service with one configuration and one etcd: only
// the leader delivers, a standby takes over when the leader dies or
// resigns, and no second ever carries the same entry twice. The receiver
// notes when each delivery arrives; a delivery is placed in the second it
// arrived in (the runs are due on whole seconds and deliver within
// milliseconds on loopback).

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/etcd_server.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
using testsupport::Child;
using testsupport::EtcdServer;

constexpr int kEntries = 20;
constexpr std::string_view kQuery = R"(label_replace(vector(6), "instance", "sbc-1:9100", "", ""))";

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// The statistics receiver: takes every delivery and notes when it came.
class Receiver {
 public:
  Receiver()
      : peer_([this](const testsupport::Received& req, int) {
          std::lock_guard lock(mu_);
          arrivals_.push_back({Clock::now(), req.target});
          return testsupport::Canned(200);
        }) {}
  std::string Url() const { return peer_.Url(); }

  struct Arrival {
    Clock::time_point at;
    std::string target;
  };
  std::vector<Arrival> Arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }
  std::optional<Clock::time_point> FirstAfter(Clock::time_point t) const {
    for (const Arrival& a : Arrivals()) {
      if (a.at > t) return a.at;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Arrival> arrivals_;
  testsupport::LoopbackPeer peer_;
};

std::time_t Second(Clock::time_point t) { return Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t)); }

// Deliveries per (second, target) within [from, to).
std::map<std::pair<std::time_t, std::string>, int> PerSecond(const std::vector<Receiver::Arrival>& all,
                                                             std::time_t from, std::time_t to) {
  std::map<std::pair<std::time_t, std::string>, int> n;
  for (const auto& a : all) {
    const std::time_t s = Second(a.at);
    if (s >= from && s < to) ++n[{s, a.target}];
  }
  return n;
}

int Duplicates(const std::vector<Receiver::Arrival>& all) {
  int dup = 0;
  for (const auto& [at, n] : PerSecond(all, 0, std::numeric_limits<std::time_t>::max())) {
    dup += n > 1 ? n - 1 : 0;
  }
  return dup;
}

std::string Config(const std::string& prom, const std::string& receiver, const std::string& etcd,
                   const std::string& key, const std::string& ttl) {
  std::string yaml = "logLevel: info\nleaderElection:\n  endpoints: [" + etcd + "]\n  key: " + key +
                     "\n  ttl: " + ttl + "\nlinks:\n";
  for (int i = 0; i < kEntries; ++i) {
    yaml += "  - cron: '* * * * * *'\n    prometheus: " + prom + "\n    query: '" + std::string(kQuery) +
            "'\n    siteuuid: site-" + std::to_string(i) +
            "\n    linkid: trunk-a\n    linktype: sip\n    source: edge-1\n    dest: core-1\n"
            "    exportTargets:\n      - type: http\n        url: " +
            receiver + "\n        method: post\n        name: kivo\n";
  }
  return yaml;
}

struct Pair {
  std::unique_ptr<Child> a, b;
};

class ElectionEndToEnd : public ::testing::Test {
 protected:
  Pair StartPair(const std::string& ttl) {
    const std::string path = testsupport::MakeTempDir() + "/config.yaml";
    testsupport::WriteFile(path, Config(testsupport::SharedPrometheus().url(), receiver_.Url(),
                                        etcd_.url(), "/prom2kivo/e2e", ttl));
    Pair p;
    p.a = std::make_unique<Child>(std::vector<std::string>{P2K_BINARY, "-config", path});
    p.b = std::make_unique<Child>(std::vector<std::string>{P2K_BINARY, "-config", path});
    // Logs go to standard output as JSON lines; the log's own level picks
    // the stream, so look at both.
    EXPECT_TRUE(WaitFor([&] { return receiver_.Count() >= kEntries; }, 15s))
        << p.a->Out() << p.a->Err() << p.b->Out() << p.b->Err();
    return p;
  }

  EtcdServer etcd_;
  Receiver receiver_;
};

// Which of the two leads, by its log; nullptr when neither says so.
Child* Leading(Pair& p) {
  auto leads = [](Child& c) {
    const std::string log = c.Out() + c.Err();
    const auto lead = log.rfind("Leader election: leading");
    const auto down = log.rfind("Leader election: stepped down");
    return lead != std::string::npos && (down == std::string::npos || down < lead);
  };
  if (leads(*p.a)) return p.a.get();
  if (leads(*p.b)) return p.b.get();
  return nullptr;
}

TEST_F(ElectionEndToEnd, TwoInstancesDeliverEveryEntryOncePerSecond) {
  Pair p = StartPair("3s");
  const Clock::time_point first = receiver_.Arrivals().front().at;
  std::this_thread::sleep_for(20s);
  const std::time_t from = Second(first) + 1;
  const std::time_t to = Second(Clock::now());  // the second under way is not over
  const auto per = PerSecond(receiver_.Arrivals(), from, to);
  int missing = 0, duplicated = 0;
  for (std::time_t s = from; s < to; ++s) {
    for (int i = 0; i < kEntries; ++i) {
      const auto it = per.find({s, "/kivo/KivoNOC/statistics/site-" + std::to_string(i) + "/links"});
      const int n = it == per.end() ? 0 : it->second;
      missing += n == 0 ? 1 : 0;
      duplicated += n > 1 ? n - 1 : 0;
    }
  }
  EXPECT_GE(to - from, 18);
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(duplicated, 0);
  // One leader, one standby that says who leads.
  Child* leader = Leading(p);
  ASSERT_NE(leader, nullptr);
  Child* standby = leader == p.a.get() ? p.b.get() : p.a.get();
  EXPECT_NE((standby->Out() + standby->Err()).find("Leader election: standing by, /prom2kivo/e2e held by "),
            std::string::npos);
  EXPECT_EQ((standby->Out() + standby->Err()).find("Leader election: leading"), std::string::npos);
}

// How long after `at` the next delivery arrived, or nullopt within `limit`.
std::optional<std::chrono::milliseconds> NextDelivery(const Receiver& r, Clock::time_point at,
                                                      std::chrono::milliseconds limit) {
  std::optional<Clock::time_point> next;
  WaitFor([&] { return (next = r.FirstAfter(at)).has_value(); }, limit);
  if (!next) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*next - at);
}

TEST_F(ElectionEndToEnd, KillOfTheLeaderHandsOverWithinTtlPlusTwoSeconds) {
  Pair p = StartPair("3s");
  std::this_thread::sleep_for(2s);
  Child* leader = Leading(p);
  ASSERT_NE(leader, nullptr);
  // The run under way may still deliver; deliveries after the next second
  // come from the standby.
  const Clock::time_point killed = Clock::now();
  leader->Signal(SIGKILL);
  const auto gap = NextDelivery(receiver_, killed + 1s, 8s);
  ASSERT_TRUE(gap.has_value());
  EXPECT_LT(*gap + 1s, 5s);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(Duplicates(receiver_.Arrivals()), 0);
  std::printf("failover after kill -9, ttl 3s: %lld ms\n", static_cast<long long>((*gap + 1s).count()));
}

TEST_F(ElectionEndToEnd, TerminatedLeaderResignsAndTheStandbyDeliversWithinTwoSeconds) {
  Pair p = StartPair("10s");
  std::this_thread::sleep_for(2s);
  Child* leader = Leading(p);
  ASSERT_NE(leader, nullptr);
  const Clock::time_point terminated = Clock::now();
  leader->Signal(SIGTERM);
  // The leader's last run may still deliver within its second.
  const auto gap = NextDelivery(receiver_, terminated + 1s, 5s);
  ASSERT_TRUE(gap.has_value());
  EXPECT_LE(*gap + 1s, 2s);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(Duplicates(receiver_.Arrivals()), 0);
  const auto ended = leader->Wait(5s);
  EXPECT_EQ(ended.exit_code, 0);
  EXPECT_NE((ended.out + ended.err).find("Leader election: stepped down: shutting down"),
            std::string::npos)
      << ended.out << ended.err;
}

TEST_F(ElectionEndToEnd, EtcdLostStopsDeliveriesBeforeTheLeaseEndsAndOneInstanceResumes) {
  Pair p = StartPair("4s");
  std::this_thread::sleep_for(2s);
  ASSERT_NE(Leading(p), nullptr);
  const Clock::time_point stopped = Clock::now();
  etcd_.Pause();
  std::this_thread::sleep_for(3s);
  etcd_.Kill();
  std::this_thread::sleep_for(2s);
  // The last good keep-alive came before the stop: nothing may start more
  // than ttl/2 = 2 s after it (a delivery lands within its run's second).
  for (const auto& a : receiver_.Arrivals()) {
    EXPECT_LT(a.at, stopped + 2s + 1s) << "a delivery " << (a.at - stopped) / 1ms << " ms after etcd stopped";
  }
  const std::size_t before = receiver_.Count();
  const Clock::time_point back = Clock::now();
  etcd_.Start();
  const auto gap = NextDelivery(receiver_, back, 12s);
  ASSERT_TRUE(gap.has_value()) << p.a->Out() << p.b->Out();
  EXPECT_LE(*gap, 6s);
  std::this_thread::sleep_for(4s);
  EXPECT_GT(receiver_.Count(), before);
  EXPECT_EQ(Duplicates(receiver_.Arrivals()), 0);
  std::printf("deliveries resumed %lld ms after etcd came back\n", static_cast<long long>(gap->count()));
}

// A leader frozen past its lease (a stalled VM: SIGSTOP for 4.5 s with ttl
// 3 s) resumes with runs in the middle of their query, Prometheus being
// slow. Each delivery asks the election right before it goes out, so the
// resumed instance sends nothing more, and says how many runs it ended.
// Each instance sends to a base URL of its own, so the receiver tells who
// sent what.
TEST(ElectionFrozenLeader, SendsNothingAfterItResumes) {
  EtcdServer etcd;
  Receiver receiver;
  testsupport::LoopbackPeer slow_prometheus([](const testsupport::Received&, int) {
    std::this_thread::sleep_for(800ms);
    return testsupport::Canned(
        200, R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{},"value":[1,"6"]}]}})");
  });
  const std::string dir = testsupport::MakeTempDir();
  std::vector<std::unique_ptr<Child>> instances;
  for (const char* name : {"a", "b"}) {
    const std::string path = dir + "/" + name + ".yaml";
    testsupport::WriteFile(path, Config(slow_prometheus.Url(), receiver.Url() + "/" + name, etcd.url(),
                                        "/prom2kivo/frozen", "3s"));
    instances.push_back(std::make_unique<Child>(std::vector<std::string>{P2K_BINARY, "-config", path}));
  }
  ASSERT_TRUE(WaitFor([&] { return receiver.Count() >= kEntries; }, 20s));
  const std::string leader_path = "/" + receiver.Arrivals().back().target.substr(1, 1) + "/";
  Child& leader = *instances[leader_path == "/a/" ? 0 : 1];

  std::this_thread::sleep_for(1500ms);
  leader.Signal(SIGSTOP);
  std::this_thread::sleep_for(4500ms);
  const Clock::time_point resumed = Clock::now();
  leader.Signal(SIGCONT);
  std::this_thread::sleep_for(4s);
  int sent_after = 0;
  for (const auto& a : receiver.Arrivals()) {
    sent_after += a.at > resumed && a.target.starts_with(leader_path);
  }
  EXPECT_EQ(sent_after, 0);
  // The step-down's line comes once no run has ended for 10 s.
  ASSERT_TRUE(WaitFor([&] { return leader.Err().find("runs ended before sending") != std::string::npos; }, 15s))
      << leader.Err();
  const std::string err = leader.Err();
  const auto at = err.find("Leader election: not leading: ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::atoi(err.c_str() + at + std::string("Leader election: not leading: ").size()), 0) << err;
  EXPECT_EQ(err.find("\"level\":\"error\""), std::string::npos) << err;
  std::printf("documents sent after the resume: %d\n", sent_after);
}

TEST(ElectionSection, EveryUnusableSectionIsAFatalLine) {
  struct Case {
    std::string_view name, section, want;
  };
  const Case cases[] = {
      {"no endpoint", "  key: k\n", "config error: leaderElection: no endpoint"},
      {"endpoint that does not parse", "  endpoints: ['http://']\n  key: k\n",
       "config error: leaderElection: endpoint \"http://\" does not parse: "},
      {"empty key", "  endpoints: [http://127.0.0.1:2379]\n  key: ''\n",
       "config error: leaderElection: empty key"},
      {"ttl that does not parse", "  endpoints: [http://127.0.0.1:2379]\n  key: k\n  ttl: soon\n",
       "config error: leaderElection: ttl \"soon\" does not parse: "},
      {"ttl under 2s", "  endpoints: [http://127.0.0.1:2379]\n  key: k\n  ttl: 1s\n",
       "config error: leaderElection: ttl \"1s\" is under 2s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = testsupport::MakeTempDir() + "/config.yaml";
    testsupport::WriteFile(path, "links: []\nleaderElection:\n" + std::string(c.section));
    const auto result = testsupport::Run({P2K_BINARY, "-config", path}, 10s);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find(c.want), std::string::npos) << result.err;
  }
}

}  // namespace

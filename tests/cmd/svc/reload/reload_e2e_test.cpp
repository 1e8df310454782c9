// Reloads of the real binary on SIGHUP, against a real Prometheus and
// local statistics receivers: the variable that turns them on, files that
// fail to load (half written, gone) or arrive through a rename, bursts of
// signals, and a reload while thousands of runs are in flight. Every wait
// is bounded; no assertion is about timing.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "tests/cmd/svc/reload/slow_receiver.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::Child;
using testsupport::LoopbackPeer;
using testsupport::Received;

const std::string kOn = "PROM2KIVO_RELOAD_ON_SIGHUP=1";

// Polls `done` every 20 ms for at most `limit`.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

size_t Reloaded(const Child& child) {
  return Count(child.Err(), R"("msg":"Configuration reloaded")");
}

struct Link {
  std::string site;
  std::string cron = "* * * * * *";
  std::string target = {};
};

// Link entries querying `prometheus` and delivering to `target` (or, when
// an entry names one, its own), each named by its site.
std::string Links(const std::vector<Link>& links, const std::string& prometheus,
                  const std::string& target, const std::string& head = "") {
  std::string yaml = head + "links:\n";
  for (const Link& l : links) {
    const std::string& to = l.target.empty() ? target : l.target;
    yaml += "  - {cron: '" + l.cron + "', prometheus: '" + prometheus +
            "', query: 'vector(6)', siteuuid: " + l.site + ", linkid: " + l.site +
            ", source: " + l.site + ", exportTargets: [{type: http, name: kivo, method: post, url: '" +
            to + "'}]}\n";
  }
  return yaml;
}

std::string LinksPath(const std::string& site) {
  return "/kivo/KivoNOC/statistics/" + site + "/links";
}

size_t DeliveriesTo(const LoopbackPeer& receiver, const std::string& site) {
  size_t n = 0;
  for (const Received& r : receiver.Requests()) n += r.target == LinksPath(site);
  return n;
}

// True once the main thread of `pid` blocks SIGHUP. Polls /proc for at
// most `limit`.
bool BlocksHangUp(pid_t pid, std::chrono::milliseconds limit) {
  return WaitFor(
      [pid] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("SigBlk:", 0) == 0) {
            return ((std::stoull(line.substr(7), nullptr, 16) >> (SIGHUP - 1)) & 1) != 0;
          }
        }
        return false;
      },
      limit);
}

class Reload : public ::testing::Test {
 protected:
  std::string Write(const std::string& yaml) {
    testsupport::WriteFile(path_, yaml);
    return path_;
  }
  const std::string dir_ = testsupport::MakeTempDir();
  const std::string path_ = dir_ + "/config.yaml";
};

// On: SIGHUP reloads. Off (0, false, unset): SIGHUP ends the process as
// by default. Any other value: one fatal line naming the variable, status
// 1, before anything else happens.
TEST_F(Reload, VariableTurnsReloadsOnOrLeavesSighupDeadly) {
  Write("logLevel: info\n");
  struct Case {
    std::string env;  // "K=" alone removes the variable
    bool on;
  };
  for (const Case& c : std::vector<Case>{{"PROM2KIVO_RELOAD_ON_SIGHUP=1", true},
                                         {"PROM2KIVO_RELOAD_ON_SIGHUP=true", true},
                                         {"PROM2KIVO_RELOAD_ON_SIGHUP=0", false},
                                         {"PROM2KIVO_RELOAD_ON_SIGHUP=false", false},
                                         {"PROM2KIVO_RELOAD_ON_SIGHUP=", false}}) {
    SCOPED_TRACE(c.env);
    Child child({P2K_BINARY, "-config", path_}, {c.env});
    ASSERT_TRUE(child.WaitForErr("Application started", 10s)) << child.Err();
    child.Signal(SIGHUP);
    if (c.on) {
      EXPECT_TRUE(WaitFor([&] { return Reloaded(child) == 1; }, 10s)) << child.Err();
      child.Signal(SIGTERM);
      const auto r = child.Wait(10s);
      EXPECT_EQ(r.exit_code, 0);
    } else {
      const auto r = child.Wait(10s);
      EXPECT_EQ(r.signal, SIGHUP);
      EXPECT_EQ(Count(r.err, "Configuration"), 0u);
    }
  }
  for (const std::string value : {"yes", "TRUE", "2"}) {
    SCOPED_TRACE(value);
    const auto r = testsupport::Run({P2K_BINARY, "-config", path_}, 10s,
                                    {"PROM2KIVO_RELOAD_ON_SIGHUP=" + value});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(Count(r.err, "\n"), 1u) << r.err;
    EXPECT_TRUE(r.err.starts_with(R"({"level":"fatal","msg":"PROM2KIVO_RELOAD_ON_SIGHUP: invalid value \")" +
                                  value + R"(\": want 1, true, 0 or false")"))
        << r.err;
  }
  // The command line's answers do not change.
  const auto help = testsupport::Run({P2K_BINARY, "-h"}, 10s, {kOn});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "Usage of " + std::string(P2K_BINARY) +
                          ":\n  -config string\n    \t\n  -debug\n    \t\n");
}

// A SIGHUP sent as soon as the process blocks it, long before the start
// is done, ends nothing: it waits and brings one reload once running.
TEST_F(Reload, EarlySighupWaitsForTheStart) {
  Write("logLevel: info\n");
  Child child({P2K_BINARY, "-config", path_}, {kOn});
  ASSERT_TRUE(BlocksHangUp(child.pid(), 10s));
  child.Signal(SIGHUP);
  EXPECT_TRUE(WaitFor([&] { return Reloaded(child) == 1; }, 10s)) << child.Err();
  const std::string err = child.Err();
  EXPECT_LT(err.find("Application started"), err.find("Configuration reloaded")) << err;
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10s).exit_code, 0);
}

// A half-written file and a deleted one fail their reloads with the
// start's texts while the old jobs go on delivering; a file put in place
// through a rename loads. The metrics tell each outcome.
TEST_F(Reload, FailedReloadsKeepTheOldJobs) {
  const std::string prom = testsupport::SharedPrometheus().url();
  LoopbackPeer receiver;
  const std::string good = Links({{"old"}}, prom, receiver.Url(), "logLevel: info\n");
  Write(good);
  const int port = testsupport::FreePort();
  Child child({P2K_BINARY, "-config", path_},
              {kOn, "PROM2KIVO_METRICS_ADDRESS=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(WaitFor([&] { return DeliveriesTo(receiver, "old") >= 2; }, 10s)) << child.Err();

  // Half written: cut in the middle of the entry's flow mapping.
  Write(good.substr(0, good.size() / 2));
  child.Signal(SIGHUP);
  ASSERT_TRUE(child.WaitForErr("Configuration reload failed", 10s)) << child.Err();
  const size_t before = DeliveriesTo(receiver, "old");
  EXPECT_TRUE(WaitFor([&] { return DeliveriesTo(receiver, "old") >= before + 2; }, 10s));

  // Replaced through a rename, as editors and configuration tools do.
  const std::string staged = dir_ + "/config.yaml.new";
  testsupport::WriteFile(staged, Links({{"renamed"}}, prom, receiver.Url()));
  ASSERT_EQ(std::rename(staged.c_str(), path_.c_str()), 0);
  child.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Reloaded(child) == 1; }, 10s)) << child.Err();
  EXPECT_TRUE(WaitFor([&] { return DeliveriesTo(receiver, "renamed") >= 2; }, 10s));
  const size_t old_after = DeliveriesTo(receiver, "old");

  // Deleted.
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  child.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Count(child.Err(), "Configuration reload failed") == 2; }, 10s));
  const size_t renamed = DeliveriesTo(receiver, "renamed");
  EXPECT_TRUE(WaitFor([&] { return DeliveriesTo(receiver, "renamed") >= renamed + 2; }, 10s));
  EXPECT_EQ(DeliveriesTo(receiver, "old"), old_after);  // the old entry runs no more

  const std::string page = testsupport::HttpGet(port, "/metrics");
  for (const char* line : {"\nprom2kivo_config_last_reload_successful 0\n",
                           "\nprom2kivo_config_reloads_total{result=\"failure\"} 2\n",
                           "\nprom2kivo_config_reloads_total{result=\"success\"} 1\n",
                           "\nprom2kivo_entries{kind=\"links\",state=\"scheduled\"} 1\n",
                           "name=\"renamed\""}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
  EXPECT_EQ(page.find("name=\"old\""), std::string::npos);

  child.Signal(SIGTERM);
  const auto r = child.Wait(10s);
  EXPECT_EQ(r.exit_code, 0);
  // Each failure is one error line with the text the start ends with.
  std::vector<std::string> failures;
  for (size_t at = r.err.find(R"({"level":"error","msg":"Configuration reload failed: )");
       at != std::string::npos;
       at = r.err.find(R"({"level":"error","msg":"Configuration reload failed: )", at + 1)) {
    const size_t msg = at + 24;
    failures.push_back(r.err.substr(msg, r.err.find("\",\"time\"", msg) - msg));
  }
  ASSERT_EQ(failures.size(), 2u) << r.err;
  EXPECT_TRUE(failures[0].starts_with(
      "Configuration reload failed: failed to load unmarshal configuration file: yaml: line "))
      << failures[0];
  EXPECT_EQ(failures[1], "Configuration reload failed: failed to load read configuration file: open " +
                             path_ + ": no such file or directory");
  EXPECT_EQ(Count(r.err, "\"level\":\"error\""), 2u) << r.err;
}

// The success count of the entry named `name` on a /metrics page, and the
// label set it is shown under; 0 and "" when there is none.
std::pair<long, std::string> Successes(const std::string& page, const std::string& name) {
  const std::string head = "\nprom2kivo_runs_total{";
  for (size_t at = page.find(head); at != std::string::npos; at = page.find(head, at + 1)) {
    const size_t end = page.find('\n', at + 1);
    const std::string line = page.substr(at + 1, end - at - 1);
    if (line.find("name=\"" + name + "\"") == std::string::npos ||
        line.find("result=\"success\"") == std::string::npos) {
      continue;
    }
    const size_t space = line.rfind(' ');
    return {std::stol(line.substr(space + 1)), line.substr(0, space)};
  }
  return {0, ""};
}

// A reload that removes the first entry leaves the series of the others as
// they were: the same labels, and counts that carry on from where they
// stood rather than starting again.
TEST_F(Reload, SeriesOfTheOtherEntriesSurviveARemoval) {
  const std::string prom = testsupport::SharedPrometheus().url();
  LoopbackPeer receiver;
  Write(Links({{"a"}, {"b"}, {"c"}}, prom, receiver.Url()));
  const int port = testsupport::FreePort();
  Child child({P2K_BINARY, "-config", path_},
              {kOn, "PROM2KIVO_METRICS_ADDRESS=127.0.0.1:" + std::to_string(port)});
  const auto page = [&] { return testsupport::HttpGet(port, "/metrics"); };
  ASSERT_TRUE(WaitFor([&] { return Successes(page(), "c").first >= 2; }, 10s)) << child.Err();
  const auto b = Successes(page(), "b");
  const auto c = Successes(page(), "c");
  ASSERT_FALSE(b.second.empty());

  Write(Links({{"b"}, {"c"}}, prom, receiver.Url()));
  child.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Reloaded(child) == 1; }, 10s)) << child.Err();
  const std::string after = page();
  EXPECT_EQ(Successes(after, "a").second, "");
  EXPECT_EQ(Successes(after, "b").second, b.second);
  EXPECT_EQ(Successes(after, "c").second, c.second);
  EXPECT_GE(Successes(after, "b").first, b.first);
  EXPECT_GE(Successes(after, "c").first, c.first);
  EXPECT_TRUE(WaitFor([&] { return Successes(page(), "b").first >= b.first + 2; }, 10s));

  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10s).exit_code, 0);
}

// A configuration path that comes to name a FIFO, or a link to a kernel
// file, fails its reload by name at once: the old jobs go on, and the next
// SIGHUP is served (a blocking open of the FIFO held the reload thread for
// good). A link to a regular file then loads.
TEST_F(Reload, FilesNotStoredFailTheReloadAndTheJobsStay) {
  const std::string prom = testsupport::SharedPrometheus().url();
  LoopbackPeer receiver;
  Write(Links({{"old"}}, prom, receiver.Url(), "logLevel: info\n"));
  Child child({P2K_BINARY, "-config", path_}, {kOn});
  ASSERT_TRUE(WaitFor([&] { return DeliveriesTo(receiver, "old") >= 2; }, 10s)) << child.Err();

  struct Case {
    std::string name, reason;
    std::function<void()> put;  // puts it at the configuration's path
  };
  const std::vector<Case> kCases = {
      {"a FIFO", "is a FIFO, not a regular file",
       [&] { ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0); }},
      {"a link to procfs", "is on procfs, not a regular file",
       [&] { ASSERT_EQ(::symlink("/proc/self/environ", path_.c_str()), 0); }},
  };
  size_t failed = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    c.put();
    child.Signal(SIGHUP);
    ASSERT_TRUE(WaitFor([&] { return Count(child.Err(), "Configuration reload failed") == failed + 1; },
                        10s))
        << child.Err();
    ++failed;
    EXPECT_EQ(Count(child.Err(), "Configuration reload failed: failed to load read configuration "
                                 "file: \\\"" + path_ + "\\\" " + c.reason + "\""),
              1u)
        << child.Err();
    const size_t before = DeliveriesTo(receiver, "old");
    EXPECT_TRUE(WaitFor([&] { return DeliveriesTo(receiver, "old") >= before + 2; }, 10s));
  }

  const std::string real = dir_ + "/real.yaml";
  testsupport::WriteFile(real, Links({{"linked"}}, prom, receiver.Url()));
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  ASSERT_EQ(::symlink(real.c_str(), path_.c_str()), 0);
  child.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Reloaded(child) == 1; }, 10s)) << child.Err();
  EXPECT_TRUE(WaitFor([&] { return DeliveriesTo(receiver, "linked") >= 2; }, 10s));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10s).exit_code, 0);
}

// Fifty SIGHUPs within a second, each after a change to the file: the
// process lives through them, reloads at most once per signal, and the
// last reload sees the last file.
TEST_F(Reload, FiftySighupsInOneSecond) {
  const std::string prom = testsupport::SharedPrometheus().url();
  LoopbackPeer receiver;
  Write(Links({{"s0"}}, prom, receiver.Url()));
  Child child({P2K_BINARY, "-config", path_}, {kOn});
  ASSERT_TRUE(child.WaitForErr("Application started", 10s)) << child.Err();
  for (int i = 1; i <= 50; ++i) {
    Write(Links({{"s" + std::to_string(i)}}, prom, receiver.Url()));
    child.Signal(SIGHUP);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WaitFor([&] { return DeliveriesTo(receiver, "s50") >= 2; }, 10s)) << child.Err();
  // Once the last one is in force, no other entry runs.
  std::this_thread::sleep_for(200ms);
  const size_t total = receiver.Requests().size();
  const size_t last = DeliveriesTo(receiver, "s50");
  std::this_thread::sleep_for(2s);
  EXPECT_GE(DeliveriesTo(receiver, "s50"), last + 1);
  EXPECT_EQ(receiver.Requests().size() - total, DeliveriesTo(receiver, "s50") - last);
  const size_t reloads = Reloaded(child);
  EXPECT_GE(reloads, 1u);
  EXPECT_LE(reloads, 50u);
  EXPECT_EQ(Count(child.Err(), "Configuration reload failed"), 0u);
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10s).exit_code, 0);
}

// A reload that removes every entry stops all deliveries; one that brings
// them back starts them again.
TEST_F(Reload, RemoveEveryEntryThenBringThemBack) {
  const std::string prom = testsupport::SharedPrometheus().url();
  LoopbackPeer receiver;
  const std::string full = Links({{"a"}, {"b"}}, prom, receiver.Url());
  Write(full);
  Child child({P2K_BINARY, "-config", path_}, {kOn});
  ASSERT_TRUE(WaitFor([&] { return DeliveriesTo(receiver, "a") >= 1 && DeliveriesTo(receiver, "b") >= 1; },
                      10s))
      << child.Err();
  Write("links: []\n");
  child.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Reloaded(child) == 1; }, 10s)) << child.Err();
  std::this_thread::sleep_for(300ms);  // a delivery of a run started before may still land
  const size_t idle = receiver.Requests().size();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(receiver.Requests().size(), idle);

  Write(full);
  child.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Reloaded(child) == 2; }, 10s)) << child.Err();
  const size_t a = DeliveriesTo(receiver, "a");
  const size_t b = DeliveriesTo(receiver, "b");
  EXPECT_TRUE(WaitFor([&] { return DeliveriesTo(receiver, "a") >= a + 2 && DeliveriesTo(receiver, "b") >= b + 2; },
                      10s));
  child.Signal(SIGTERM);
  EXPECT_EQ(child.Wait(10s).exit_code, 0);
}

// A shutdown signal during a reload of 10,000 entries ends the process as
// it would otherwise: the 2-second wait, then status 0.
TEST_F(Reload, ShutdownDuringAReloadIsNotHeldUp) {
  Write("logLevel: info\n");
  Child child({P2K_BINARY, "-config", path_}, {kOn});
  ASSERT_TRUE(child.WaitForErr("Application started", 10s)) << child.Err();
  std::vector<Link> many;
  for (int i = 0; i < 10'000; ++i) many.push_back({"e" + std::to_string(i), "0 0 0 1 1 *"});
  Write(Links(many, "http://127.0.0.1:9", "http://127.0.0.1:9"));
  child.Signal(SIGHUP);
  std::this_thread::sleep_for(20ms);
  const auto signalled = Clock::now();
  child.Signal(SIGTERM);
  const auto r = child.Wait(10s);
  const auto took = Clock::now() - signalled;
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_GE(took, 1500ms);
  EXPECT_LE(took, 6s);
}

// 2,000 entries due in the same second deliver to a receiver that holds
// each answer for 6 seconds. While the runs wait on it, a reload
// keeps half of the entries and replaces the other half: every run
// delivers exactly once, and no kept entry runs again in the reload's
// second.
TEST_F(Reload, ReloadWhileTwoThousandRunsAreInFlight) {
  constexpr int kEntries = 2000;
  const std::string prom = testsupport::SharedPrometheus().url();
  // 50 entries per origin: within what the service sends to one origin at
  // once, so that every run waits on the receiver.
  testsupport::SlowReceiver receiver(6s, kEntries / 50);
  Write("logLevel: info\n");
  Child child({P2K_BINARY, "-config", path_}, {kOn});
  ASSERT_TRUE(child.WaitForErr("Application started", 10s)) << child.Err();

  // All due once a minute, at a second shortly ahead: one burst in the
  // test's time.
  const std::time_t now = std::time(nullptr);
  const std::string cron = std::to_string((now + 3) % 60) + " * * * * *";
  std::vector<Link> first;
  for (int i = 0; i < kEntries; ++i) {
    first.push_back({"e" + std::to_string(i), cron, receiver.Url(static_cast<size_t>(i))});
  }
  Write(Links(first, prom, ""));
  child.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Reloaded(child) == 1; }, 10s)) << child.Err();
  ASSERT_TRUE(WaitFor([&] { return receiver.Received() >= kEntries; }, 20s))
      << receiver.Received() << "\n" << child.Err().substr(0, 4000);
  // Runs start over a few seconds (the service starts a few hundred at a
  // time); most still wait on the receiver.
  const int waiting = receiver.Received() - receiver.Answered();
  RecordProperty("runs_waiting_at_reload", waiting);

  std::vector<Link> second(first.begin(), first.begin() + kEntries / 2);
  for (int i = 0; i < kEntries / 2; ++i) {
    second.push_back({"n" + std::to_string(i), cron, receiver.Url(static_cast<size_t>(i))});
  }
  Write(Links(second, prom, ""));
  child.Signal(SIGHUP);
  ASSERT_TRUE(WaitFor([&] { return Reloaded(child) == 2; }, 10s)) << child.Err();
  EXPECT_LT(receiver.Answered(), kEntries);  // the reload came while they waited

  ASSERT_TRUE(WaitFor([&] { return receiver.Answered() >= kEntries; }, 30s)) << receiver.Answered();
  std::this_thread::sleep_for(1500ms);  // time for a run twice, if one were
  const auto by_path = receiver.ByPath();
  EXPECT_EQ(by_path.size(), static_cast<size_t>(kEntries));
  for (int i = 0; i < kEntries; ++i) {
    const std::string path = LinksPath("e" + std::to_string(i));
    const auto it = by_path.find(path);
    ASSERT_TRUE(it != by_path.end() && it->second == 1) << path;
  }
  child.Signal(SIGTERM);
  const auto r = child.Wait(10s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Count(r.err, "\"level\":\"error\""), 0u) << r.err.substr(0, 4000);
  EXPECT_EQ(Count(r.err, "\"level\":\"warning\""), 0u) << r.err.substr(0, 4000);
}

}  // namespace

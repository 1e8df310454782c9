// The run engine under bad peers, through the whole binary: export targets
// that never answer, reply bodies that would take the process's memory,
// and Prometheus addresses that redirect every query. Every wait is
// bounded; the figures checked are the process's own (threads, memory,
// descriptors), read from /proc.

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/engine/engine.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"
#include "tests/support/prometheus_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::LoopbackPeer;
using testsupport::Received;
using testsupport::Reply;
using Clock = std::chrono::steady_clock;

// A port that takes connections (the kernel completes them into the
// backlog) and never reads or answers: a peer that hangs.
class HungPeer {
 public:
  HungPeer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 1024) != 0) {
      std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HungPeer() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Entry {
  std::string site;
  std::string prometheus;
  std::string target;
};

std::string ConfigFor(const std::vector<Entry>& entries) {
  std::string yaml = "links:\n";
  for (const Entry& e : entries) {
    yaml += "  - cron: \"* * * * * *\"\n";
    yaml += "    prometheus: \"" + e.prometheus + "\"\n";
    yaml += "    query: \"vector(6)\"\n";
    yaml += "    siteuuid: \"" + e.site + "\"\n";
    yaml += "    source: \"" + e.site + "\"\n";
    yaml += "    exportTargets:\n";
    yaml += "      - {type: http, name: kivo, method: post, url: \"" + e.target + "\"}\n";
  }
  return yaml;
}

// One field of /proc/<pid>/status ("Threads", "VmHWM" in kB), or -1.
long StatusField(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
  }
  return -1;
}

long OpenDescriptors(pid_t pid) {
  DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

size_t DeliveriesTo(LoopbackPeer& receiver, const std::string& site) {
  size_t n = 0;
  for (const Received& r : receiver.Requests()) n += r.target.find("/" + site + "/links") != std::string::npos;
  return n;
}

std::string StartConfig(const std::vector<Entry>& entries) {
  const std::string path = testsupport::MakeTempDir() + "/config.yaml";
  testsupport::WriteFile(path, ConfigFor(entries));
  return path;
}

// Ten entries whose export target never answers, beside three healthy
// ones, under a hard limit of 1,024 open files, for longer than the 64
// runs an entry may have in flight: the healthy entries deliver every
// run, each hung entry warns once that its runs are skipped, and the
// process keeps to its threads.
TEST(Engine, HungTargetsStarveNoHealthyEntry) {
  auto& prom = testsupport::SharedPrometheus();
  HungPeer hung;
  LoopbackPeer receiver([](const Received&, int) { return Answer(200, "OK"); });
  std::vector<Entry> entries;
  for (int i = 0; i < 10; ++i) entries.push_back({"hung-" + std::to_string(i), prom.url(), hung.url()});
  for (int i = 0; i < 3; ++i) entries.push_back({"ok-" + std::to_string(i), prom.url(), receiver.Url()});
  const std::string config = StartConfig(entries);

  testsupport::Child child({"/usr/bin/prlimit", "--nofile=1024:1024", P2K_BINARY, "-config", config});
  const auto start = Clock::now();
  long most_threads = 0;
  while (Clock::now() - start < 72s) {
    most_threads = std::max(most_threads, StatusField(child.pid(), "Threads"));
    std::this_thread::sleep_for(250ms);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count();
  child.Signal(SIGTERM);
  const auto result = child.Wait(10s);
  EXPECT_EQ(result.exit_code, 0);

  const long cores = static_cast<long>(std::thread::hardware_concurrency());
  EXPECT_GT(most_threads, 0);
  EXPECT_LE(most_threads, cores + 4);
  for (int i = 0; i < 3; ++i) {
    const std::string site = "ok-" + std::to_string(i);
    // Every second after the first brings one run; allow for the start.
    EXPECT_GE(DeliveriesTo(receiver, site), static_cast<size_t>(seconds - 3)) << site;
  }
  for (int i = 0; i < 10; ++i) {
    const std::string warning = "Source:hung-" + std::to_string(i) + " Dest:";
    size_t skipped_lines = 0;
    for (const std::string& line : Lines(result.err)) {
      if (line.find(warning) != std::string::npos &&
          line.find("\"level\":\"warning\"") != std::string::npos &&
          line.find("run skipped, 64 runs still in flight") != std::string::npos) {
        ++skipped_lines;
      }
    }
    EXPECT_EQ(skipped_lines, 1u) << "hung-" << i;
  }
  EXPECT_EQ(Count(result.err, "\"level\":\"error\""), 0u) << result.err.substr(0, 4000);
}

// Twenty entries every second whose receiver path takes every request
// and never answers, beside six healthy entries to other paths of the same
// receiver, with the service on two CPUs (two loops): each loop's slots for
// the receiver are shared out, so the hung entries keep to their shares and
// every healthy entry delivers its runs throughout.
TEST(Engine, HungPathLeavesTheReceiversOtherPathsTheirSlots) {
  auto& prom = testsupport::SharedPrometheus();
  std::atomic<bool> release{false};
  LoopbackPeer receiver([&](const Received& r, int) {
    if (r.target.rfind("/hung/", 0) == 0) {
      for (int i = 0; i < 9000 && !release.load(); ++i) std::this_thread::sleep_for(10ms);
    }
    return Answer(200, "OK");
  });
  std::vector<Entry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back({"hung-" + std::to_string(i), prom.url(), receiver.Url("/hung")});
  for (int i = 0; i < 6; ++i) entries.push_back({"ok-" + std::to_string(i), prom.url(), receiver.Url("/ok")});
  const std::string config = StartConfig(entries);

  testsupport::Child child({"/usr/bin/taskset", "-c", "0,1", P2K_BINARY, "-config", config});
  auto healthy = [&] {
    std::vector<size_t> n;
    for (int i = 0; i < 6; ++i) n.push_back(DeliveriesTo(receiver, "ok-" + std::to_string(i)));
    return n;
  };
  // Today's slots filled after some 7 s; from 10 s on each healthy entry
  // delivers about one run a second.
  std::this_thread::sleep_for(10s);
  const std::vector<size_t> before = healthy();
  const auto from = Clock::now();
  std::this_thread::sleep_for(25s);
  const std::vector<size_t> after = healthy();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - from).count();
  child.Signal(SIGTERM);
  release = true;
  const auto result = child.Wait(10s);
  EXPECT_EQ(result.exit_code, 0);
  // Before, none; under a loaded test host a late second may be lost.
  for (int i = 0; i < 6; ++i) {
    EXPECT_GE(after[i] - before[i], static_cast<size_t>(seconds * 3 / 4)) << "ok-" << i;
  }
  EXPECT_EQ(Count(result.err, "\"level\":\"error\""), 0u) << result.err.substr(0, 4000);
}

// A gzip body of ~1 MiB that inflates to 1 GiB of zeros.
std::string GzipBomb() {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string zeros(1 << 20, '\0');
  std::string out;
  std::vector<unsigned char> buf(1 << 16);
  for (int i = 0; i < 1024; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      deflate(&z, flush);
      out.append(reinterpret_cast<char*>(buf.data()), buf.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// A reply that inflates past the query limit fails its run, and the
// process never holds more than a fraction of it; a rejecting answer with
// a huge body gives a short failure line, and the next run goes through.
TEST(Engine, LargeBodiesAreBounded) {
  auto& prom = testsupport::SharedPrometheus();
  const std::string bomb = GzipBomb();
  LoopbackPeer bomber([&](const Received&, int) {
    return Answer(200, "OK", bomb, {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  });
  const std::string huge(8 << 20, 'e');
  LoopbackPeer target([&](const Received&, int index) {
    return index == 0 ? Answer(500, "Internal Server Error", huge) : Answer(200, "OK");
  });
  LoopbackPeer receiver([](const Received&, int) { return Answer(200, "OK"); });
  const std::string config = StartConfig({{"bomb", bomber.Url(), receiver.Url()},
                                          {"huge", prom.url(), target.Url()}});
  testsupport::Child child({P2K_BINARY, "-config", config});
  long most_kb = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < 20s) {
    most_kb = std::max(most_kb, StatusField(child.pid(), "VmHWM"));
    const std::string err = child.Err();
    if (Count(err, "body larger than 67108864 bytes") >= 2 && target.Requests().size() >= 3) break;
    std::this_thread::sleep_for(100ms);
  }
  child.Signal(SIGTERM);
  const auto result = child.Wait(10s);

  EXPECT_GT(most_kb, 0);
  EXPECT_LT(most_kb, 200 * 1024);
  EXPECT_GE(Count(result.err, "Post \\\"" + bomber.Url("/api/v1/query") + "\\\": body larger than 67108864 bytes"), 2u)
      << result.err.substr(0, 2000);
  EXPECT_EQ(DeliveriesTo(receiver, "bomb"), 0u);

  size_t huge_failures = 0;
  for (const std::string& line : Lines(result.err)) {
    if (line.find("Source:huge") == std::string::npos) continue;
    ++huge_failures;
    EXPECT_LT(line.size(), 80u * 1024);
    EXPECT_NE(line.find("status: 500 Internal Server Error, body: eee"), std::string::npos);
    EXPECT_NE(line.find("[8323072 more bytes not shown]"), std::string::npos);
  }
  EXPECT_EQ(huge_failures, 1u);
  EXPECT_GE(target.Requests().size(), 3u);  // the runs after the rejected one went through
}

// Six entries whose Prometheus replies are 100 MiB, each cut off after
// 45 MiB for a while, beside one entry whose reply is a legal 60 MiB: the
// large replies are refused by the 64 MiB limit before they take any of the
// room all replies share (they say how large they are), so the legal one
// finds its room on every run. Before, each large reply held its 45 MiB,
// and the legal one failed with "answer bodies held at once larger than
// 268435456 bytes".
TEST(Engine, RefusedRepliesLeaveTheirRoomToALegalOne) {
  const std::string part(45u << 20, ' ');
  LoopbackPeer huge([&](const Received&, int) {
    Reply reply;
    reply.parts.push_back({"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(100u << 20) + "\r\n\r\n" + part,
                           {}});
    reply.parts.push_back({"", 1500ms});
    reply.close = true;
    return reply;
  });
  const std::string head = R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"big","pad":")";
  const std::string tail = R"("},"value":[1700000000,"6"]}]}})";
  const std::string legal = head + std::string((60u << 20) - head.size() - tail.size(), 'p') + tail;
  LoopbackPeer large([&](const Received&, int) {
    return Answer(200, "OK", legal, {{"Content-Type", "application/json"}});
  });
  LoopbackPeer receiver([](const Received&, int) { return Answer(200, "OK"); });
  std::vector<Entry> entries;
  for (int i = 0; i < 6; ++i) entries.push_back({"huge-" + std::to_string(i), huge.Url(), receiver.Url()});
  entries.push_back({"legal", large.Url(), receiver.Url()});
  const std::string config = StartConfig(entries);
  testsupport::Child child({P2K_BINARY, "-config", config});
  std::this_thread::sleep_for(3s);
  const size_t before = DeliveriesTo(receiver, "legal");
  const auto from = Clock::now();
  std::this_thread::sleep_for(12s);
  const size_t delivered = DeliveriesTo(receiver, "legal") - before;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - from).count();
  child.Signal(SIGTERM);
  const auto result = child.Wait(10s);

  EXPECT_GE(delivered, static_cast<size_t>(seconds * 3 / 4));
  size_t legal_failures = 0, refused = 0;
  for (const std::string& line : Lines(result.err)) {
    if (line.find("Source:legal") != std::string::npos) ++legal_failures;
    refused += line.find("Source:huge-") != std::string::npos &&
               line.find("body larger than 67108864 bytes") != std::string::npos;
  }
  EXPECT_EQ(legal_failures, 0u) << result.err.substr(0, 3000);
  EXPECT_GE(refused, 6u);
  EXPECT_EQ(DeliveriesTo(receiver, "huge-0"), 0u);
}

// A Prometheus address that redirects every query to another address: the
// connections to both are reused, so the descriptors stay few and flat.
TEST(Engine, RedirectedQueriesLeaveNoDescriptorsBehind) {
  auto& prom = testsupport::SharedPrometheus();
  const std::string to = "http://localhost:" + std::to_string(prom.port()) + "/api/v1/query";
  LoopbackPeer redirector([&](const Received&, int) {
    return Answer(307, "Temporary Redirect", "", {{"Location", to}});
  });
  LoopbackPeer receiver([](const Received&, int) { return Answer(200, "OK"); });
  std::vector<Entry> entries;
  for (int i = 0; i < 20; ++i) entries.push_back({"r-" + std::to_string(i), redirector.Url(), receiver.Url()});
  testsupport::Child child({P2K_BINARY, "-config", StartConfig(entries)});
  std::this_thread::sleep_for(5s);
  const long early = OpenDescriptors(child.pid());
  std::this_thread::sleep_for(8s);
  const long late = OpenDescriptors(child.pid());
  child.Signal(SIGTERM);
  const auto result = child.Wait(10s);
  EXPECT_EQ(Count(result.err, "\"level\":\"error\""), 0u) << result.err.substr(0, 2000);
  EXPECT_GE(DeliveriesTo(receiver, "r-0"), 10u);
  EXPECT_GT(early, 0);
  // A leak keeps one or two descriptors a run (about 300 over the eight
  // seconds); a loaded machine may need a few more connections in flight.
  EXPECT_LE(late, early + 12) << "early " << early << ", late " << late;
  // Each loop holds its own descriptors and connections, and the service
  // runs a loop per core it may use.
  const long loops = static_cast<long>(platform::engine::UsableCores());
  EXPECT_LT(late, 60 + 10 * loops) << "early " << early << ", late " << late << ", loops " << loops;
}

}  // namespace

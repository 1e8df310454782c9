// The run engine's own cost per run: whole link-status runs (one query, one
// delivery) as coroutines on the engine's loops, against a loopback peer
// that answers both. Batches of `range(0)` runs are started at once, as
// the scheduler starts every run due in one second. The peer runs on
// threads of its own; the counter loop_cpu_us_per_run is the CPU of the
// loop threads alone, read on each loop, per run.
//
// BM_EngineLinkRunsTls does the same over TLS: nginx started for the run on
// 127.0.0.1 (one worker) with a certificate made for the run, TLS 1.2 and
// 1.3 with HTTP/2 by ALPN, so the deliveries share HTTP/2 connections and
// the queries go over HTTP/1.1 as against a real interface; a change to the
// HTTP code shows its cost over TLS beside the plain figure. Run the two
// apart (--benchmark_filter): the trusted certificates are read once per
// process, at its first TLS connection.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/clock/clock.h"
#include "internal/entities/links/worker.h"
#include "internal/platform/engine/engine.h"
#include "internal/platform/http/client.h"
#include "internal/platform/http/url.h"
#include "internal/platform/stall/watch.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/process.h"

namespace {

using platform::engine::Engine;

constexpr char kVector[] =
    R"({"status":"success","data":{"resultType":"vector","result":[{"metric":{"instance":"sbc-1"},"value":[1718020800,"6"]}]}})";

double LoopsCpuSeconds(Engine& engine) {
  double total = 0;
  for (std::size_t i = 0; i < engine.size(); ++i) {
    platform::engine::RunOn(engine.Executor(i), [&total] {
      timespec ts{};
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      total += static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
    });
  }
  return total;
}

// Names the runs of the benchmark, should one stall.
class BenchOwner final : public platform::stall::Owner {
 public:
  std::string Name(std::string_view detail) const override {
    return "bench (site " + std::string(detail) + ")";
  }
  std::string Scrub(std::string line) const override { return line; }
};

// Batches of `state.range(0)` runs against `base` (answering both the
// query and the delivery), with the loops' CPU per run. With `watched`,
// the runs' steps are on a stall watch, as the service's are.
void LinkRuns(benchmark::State& state, const std::string& base, bool watched = false) {
  appconfig::Link link;
  link.Prometheus = base;
  link.Query = "link_state";
  link.Siteuuid = "0d5b7c1e-2f3a-4b6c-9d8e-7f6a5b4c3d2e";
  link.Linkid = "trunk-a";
  link.Source = "edge-1";
  link.ExportTargets = {{"http", base, "post", "kivo", {}}};
  const plan::Link compiled = plan::CompileLink(link);

  const platform::clock::HostClock clock;
  const entities::Peers peers{platform::http::CurrentTransport(), platform::http::QueryPool(),
                              platform::http::DeliveryPool(), clock};
  Engine& engine = platform::engine::Default();
  engine.Start();
  static const platform::clock::HostClock watch_clock;
  static const platform::stall::Watch* const watch = new platform::stall::Watch(
      engine, watch_clock, {.show_url = platform::http::DisplayUrl});
  static const BenchOwner owner;
  const auto watched_on = [&](std::size_t i) {
    return watched ? watch->Of(engine.Executor(i), &owner) : platform::stall::Watched{};
  };
  const auto batch = static_cast<std::size_t>(state.range(0));
  // Warm-up: connections opened, handles made.
  if (auto warm = platform::engine::BlockOn(links::Worker(compiled, false, peers)); !warm) {
    state.SkipWithError(("run failed: " + warm.error().text).c_str());
    return;
  }
  const double cpu_before = LoopsCpuSeconds(engine);
  for (auto _ : state) {
    std::vector<std::future<platform::Status>> runs;
    runs.reserve(batch);
    for (std::size_t i = 0; i < batch; ++i) {
      runs.push_back(platform::engine::Spawn(engine.Executor(i),
                                             links::Worker(compiled, false, peers, watched_on(i))));
    }
    for (auto& run : runs) {
      if (!run.get()) state.SkipWithError("run failed");
    }
  }
  const double cpu = LoopsCpuSeconds(engine) - cpu_before;
  const auto runs = static_cast<double>(state.iterations()) * static_cast<double>(batch);
  state.SetItemsProcessed(static_cast<int64_t>(runs));
  state.counters["loop_cpu_us_per_run"] = runs > 0 ? cpu * 1e6 / runs : 0;
}

void BM_EngineLinkRuns(benchmark::State& state) {
  platform::http::GlobalInit();
  testsupport::LoopbackPeer peer([](const testsupport::Received& r, int) {
    if (r.target.rfind("/api/v1/query", 0) == 0) {
      return testsupport::Answer(200, "OK", kVector, {{"Content-Type", "application/json"}});
    }
    return testsupport::Answer(200, "OK");
  });
  // P2K_BENCH_PEER names another peer that answers both (nginx of the perf
  // harness, say), to leave the test peer's own cost out.
  const char* other = std::getenv("P2K_BENCH_PEER");
  LinkRuns(state, other != nullptr ? other : peer.Url(), state.range(1) != 0);
}

// nginx over TLS answering the instant query and every delivery, as the
// perf harness's peers do. Lives until the process ends.
class TlsPeer {
 public:
  static TlsPeer* Get() {
    static TlsPeer* peer = std::filesystem::exists(kNginx) ? new TlsPeer() : nullptr;
    return peer;
  }
  const std::string& base() const { return base_; }
  const std::string& cert() const { return cert_; }

 private:
  static constexpr char kNginx[] = "/usr/sbin/nginx";

  TlsPeer() {
    const std::string dir = testsupport::MakeTempDir();
    std::filesystem::create_directories(dir + "/tmp");
    cert_ = dir + "/server.pem";
    const std::string key = dir + "/server.key";
    testsupport::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert_,
                      "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                      "subjectAltName=IP:127.0.0.1"},
                     std::chrono::seconds(30));
    const int port = testsupport::FreePort();
    base_ = "https://127.0.0.1:" + std::to_string(port);
    testsupport::WriteFile(dir + "/nginx.conf",
        "daemon off;\nmaster_process off;\nworker_processes 1;\n"
        "pid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log warn;\n"
        "events { worker_connections 4096; }\n"
        "http {\n  access_log off;\n  keepalive_requests 1000000;\n"
        "  client_body_temp_path " + dir + "/tmp;\n  proxy_temp_path " + dir + "/tmp;\n"
        "  fastcgi_temp_path " + dir + "/tmp;\n  uwsgi_temp_path " + dir + "/tmp;\n"
        "  scgi_temp_path " + dir + "/tmp;\n"
        "  server {\n    listen 127.0.0.1:" + std::to_string(port) + " ssl http2 backlog=4096;\n"
        "    ssl_certificate " + cert_ + ";\n    ssl_certificate_key " + key + ";\n"
        "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache shared:SSL:10m;\n"
        "    location = /api/v1/query { default_type application/json; return 200 '" +
        kVector + "'; }\n"
        "    location /kivo/ { return 200; }\n  }\n}\n");
    child_ = std::make_unique<testsupport::Child>(std::vector<std::string>{
        kNginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/error.log"});
    // Bounded wait until it listens.
    for (int i = 0; i < 100 && !Listening(port); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  static bool Listening(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  }

  std::string base_, cert_;
  std::unique_ptr<testsupport::Child> child_;
};

void BM_EngineLinkRunsTls(benchmark::State& state) {
  // P2K_BENCH_TLS_PEER names another TLS peer that answers both, trusted
  // through SSL_CERT_FILE as set by the caller.
  std::string base;
  if (const char* other = std::getenv("P2K_BENCH_TLS_PEER")) {
    base = other;
  } else {
    TlsPeer* peer = TlsPeer::Get();
    if (peer == nullptr) {
      state.SkipWithError("nginx is not installed");
      return;
    }
    ::setenv("SSL_CERT_FILE", peer->cert().c_str(), 1);  // before the first TLS connection
    base = peer->base();
  }
  platform::http::GlobalInit();
  LinkRuns(state, base);
}

// The second argument: 1 with the runs' steps on a stall watch.
BENCHMARK(BM_EngineLinkRuns)
    ->ArgsProduct({{1, 64, 512, 2048}, {0, 1}})
    ->ArgNames({"batch", "watched"})
    ->UseRealTime();
BENCHMARK(BM_EngineLinkRunsTls)->Arg(1)->Arg(64)->Arg(512)->Arg(2048)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

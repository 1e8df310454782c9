#include "internal/platform/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/platform/io/write_all.h"
#include "internal/platform/json/escape.h"
#include "internal/platform/text/local_time.h"

namespace platform::log {
namespace {

std::atomic<int> g_threshold{static_cast<int>(Level::kInfo)};
std::atomic<int> g_fd{STDERR_FILENO};
std::mutex g_write_mu;   // guards each whole line written to g_fd
std::mutex g_stdout_mu;  // guards each whole line written to standard output

void WriteLine(std::string_view line) {
  std::lock_guard lock(g_write_mu);
  io::WriteAll(g_fd.load(std::memory_order_relaxed), line);
}

// time() reads the kernel's coarse clock, which may still show the previous
// second for a few milliseconds after the scheduler woke on the next one.
std::time_t Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return ts.tv_sec;
}

struct tm LocalTime(std::time_t at) {
  struct tm tm {};
  localtime_r(&at, &tm);
  return tm;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kFatal: return "fatal";
    case Level::kError: return "error";
    case Level::kWarning: return "warning";
    case Level::kInfo: return "info";
    case Level::kDebug: return "debug";
  }
  return "info";
}

void UseJsonFormat() {}

void SetThreshold(Level level) {
  g_threshold.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level Threshold() {
  return static_cast<Level>(g_threshold.load(std::memory_order_relaxed));
}

bool Enabled(Level level) {
  return static_cast<int>(level) <= g_threshold.load(std::memory_order_relaxed);
}

std::string FormatJsonLine(Level level, std::string_view msg, std::time_t at) {
  std::string line;
  line.reserve(msg.size() + 64);
  line += "{\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  json::AppendQuoted(line, msg);
  line += ",\"time\":\"";
  line += text::FormatLocalTime(at, text::ZeroOffset::kZ);
  line += "\"}\n";
  return line;
}

std::string FormatPlainLine(std::string_view msg, std::time_t at) {
  const struct tm tm = LocalTime(at);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ",
                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(msg.size() + 21);
  line += stamp;
  line += msg;
  if (msg.empty() || msg.back() != '\n') line.push_back('\n');
  return line;
}

void Write(Level level, std::string_view msg) {
  if (!Enabled(level)) return;
  WriteLine(FormatJsonLine(level, msg, Now()));
}

void Fatal(std::string_view msg) {
  WriteLine(FormatJsonLine(Level::kFatal, msg, Now()));
  // No destructors or atexit handlers: other threads may still be running.
  std::_Exit(1);
}

void Plain(std::string_view msg) {
  WriteLine(FormatPlainLine(msg, Now()));
}

void PlainFatal(std::string_view msg) {
  Plain(msg);
  std::_Exit(1);
}

void Stdout(std::string_view bytes) {
  // One write per line; the lock keeps a line whole even when a pipe takes
  // a long document in several parts.
  std::lock_guard lock(g_stdout_mu);
  io::WriteAll(STDOUT_FILENO, bytes);
}

int SetOutputForTesting(int fd) { return g_fd.exchange(fd); }

}  // namespace platform::log

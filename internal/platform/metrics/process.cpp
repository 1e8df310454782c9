/*
 * Turns kernel text and limits into Prometheus metric families. Collect reads /proc/self/stat
 * afresh on each call, has ParseProcStat pick out the numbers, and scales ticks and pages to
 * seconds and bytes. The start time is the exception: the constructor works it out once, with the
 * help of ParseBootTime, and Collect repeats the stored value. A failed read or parse travels up
 * as false or a failed Result and ends as a missing family.
 */
#include "internal/platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>

namespace platform::metrics {
namespace {

// /proc/self/stat is one line of a few hundred bytes; /proc/stat grows with
// the number of CPUs, and btime comes after the per-CPU lines.
constexpr size_t kMaxProcFileBytes = 1 << 20;

// Reads a /proc file whole (their sizes are not known in advance).
bool ReadProcFile(const char* path, std::string& out) {
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  out.clear();
  char buf[4096];
  size_t n;
  // The size is checked after the read, so the block that arrives once the cap is reached is
  // dropped. Text cut this way still counts as read.
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < kMaxProcFileBytes) {
    out.append(buf, n);
  }
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  // The whole field must be consumed: "12" passes, while "12x", an empty field and a number too
  // large for T fail.
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

::prometheus::MetricFamily Family(std::string name, std::string help, ::prometheus::MetricType type,
                                double value) {
  ::prometheus::MetricFamily family{std::move(name), std::move(help), type, {}};
  ::prometheus::ClientMetric metric;
  // ClientMetric has a separate member for each metric type, and the serializer reads the one that
  // matches the family's type.
  if (type == ::prometheus::MetricType::Counter) {
    metric.counter.value = value;
  } else {
    metric.gauge.value = value;
  }
  family.metric.push_back(std::move(metric));
  return family;
}

// Open descriptors: entries of /proc/self/fd other than the one open for
// reading it.
bool CountOpenFds(double& out) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return false;
  const int own = dirfd(dir);
  long count = 0;
  while (const dirent* e = readdir(dir)) {
    int fd;
    const std::string_view name(e->d_name);
    // The entries "." and ".." fail to parse as numbers and drop out here. With 0, 1 and 2 open
    // and the directory itself on 3, the count is 3.
    if (!ParseNumber(name, fd) || fd == own) continue;
    ++count;
  }
  closedir(dir);
  out = static_cast<double>(count);
  return true;
}

}  // namespace

Result<ProcStat> ParseProcStat(std::string_view text) {
  const size_t paren = text.rfind(')');
  if (paren == std::string_view::npos) return Fail("no command name in parentheses");
  // Fields after the command name, counted from 0: the state is field 3 of
  // the file, so field k of the file is index k - 3 here.
  constexpr size_t kUtime = 14 - 3, kStime = 15 - 3, kStart = 22 - 3, kRss = 24 - 3;
  ProcStat stat;
  // For "7 (a) b) S 1" the scan starts after the second ')', so "S" gets index 0 and "1" index 1.
  size_t index = 0, pos = paren + 1;
  while (index <= kRss) {
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\n')) ++pos;
    if (pos >= text.size()) break;
    size_t end = pos;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    const std::string_view field = text.substr(pos, end - pos);
    bool ok = true;
    switch (index) {
      case kUtime: ok = ParseNumber(field, stat.utime_ticks); break;
      case kStime: ok = ParseNumber(field, stat.stime_ticks); break;
      case kStart: ok = ParseNumber(field, stat.start_ticks); break;
      case kRss: ok = ParseNumber(field, stat.rss_pages); break;
      default: break;
    }
    // Adding 3 turns the index back into the field number of the file, so a bad utime at index 11
    // is reported as field 14.
    if (!ok) return Fail("bad field " + std::to_string(index + 3) + ": " + std::string(field));
    ++index;
    pos = end;
  }
  // The process id and the command name come before index 0, hence the 2: text that ends after the
  // state leaves index at 1 and reports 3 fields.
  if (index <= kRss) return Fail("only " + std::to_string(index + 2) + " fields");
  return stat;
}

Result<long long> ParseBootTime(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    // A last line without a line feed is still examined.
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(pos, end - pos);
    if (line.starts_with("btime ")) {
      long long seconds;
      if (!ParseNumber(line.substr(6), seconds)) return Fail("bad btime line");
      return seconds;
    }
    pos = end + 1;
  }
  return Fail("no btime line");
}

// The start time of a process does not change, so it is read once. On an early return
// start_time_seconds_ keeps its 0.
ProcessCollector::ProcessCollector() {
  std::string stat_text, boot_text;
  if (!ReadProcFile("/proc/self/stat", stat_text) || !ReadProcFile("/proc/stat", boot_text)) return;
  const auto stat = ParseProcStat(stat_text);
  const auto boot = ParseBootTime(boot_text);
  const long ticks = sysconf(_SC_CLK_TCK);
  if (!stat || !boot || ticks <= 0) return;
  // Boot time 1000 with 250 start ticks at 100 ticks a second gives 1002.5.
  start_time_seconds_ =
      static_cast<double>(*boot) + static_cast<double>(stat->start_ticks) / static_cast<double>(ticks);
}

std::vector<::prometheus::MetricFamily> ProcessCollector::Collect() const {
  using ::prometheus::MetricType;
  std::vector<::prometheus::MetricFamily> out;
  std::string text;
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (ReadProcFile("/proc/self/stat", text) && ticks > 0 && page > 0) {
    if (const auto stat = ParseProcStat(text)) {
      // 150 user and 50 system ticks at 100 ticks a second give 2 seconds.
      out.push_back(Family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
                           MetricType::Counter,
                           static_cast<double>(stat->utime_ticks + stat->stime_ticks) /
                               static_cast<double>(ticks)));
      out.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                           MetricType::Gauge,
                           static_cast<double>(stat->rss_pages) * static_cast<double>(page)));
    }
  }
  double fds;
  if (CountOpenFds(fds)) {
    out.push_back(Family("process_open_fds", "Number of open file descriptors.", MetricType::Gauge, fds));
  }
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // rlim_cur is the soft limit, the one at which opening another descriptor fails.
    out.push_back(Family("process_max_fds", "Maximum number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(limit.rlim_cur)));
  }
  if (start_time_seconds_ > 0) {
    out.push_back(Family("process_start_time_seconds",
                         "Start time of the process since unix epoch in seconds.", MetricType::Gauge,
                         start_time_seconds_));
  }
  return out;
}

}  // namespace platform::metrics

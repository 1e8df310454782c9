// The standard process metrics, read from /proc at each scrape:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_open_fds, process_max_fds and process_start_time_seconds.
#pragma once

#include <string_view>
#include <vector>

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include "internal/platform/error/result.h"

namespace platform::metrics {

// The fields of /proc/<pid>/stat that the metrics need, in the units of
// that file.
struct ProcStat {
  unsigned long long utime_ticks = 0;
  unsigned long long stime_ticks = 0;
  unsigned long long start_ticks = 0;  // since boot
  long long rss_pages = 0;
};

// Parses the text of /proc/<pid>/stat. The command name in parentheses may
// hold spaces and parentheses itself, so fields are counted from the last
// ')'. Returns the fields, or an error naming what is missing. Pure.
[[nodiscard]] Result<ProcStat> ParseProcStat(std::string_view text);

// The "btime" line of /proc/stat: boot time in seconds since the epoch.
// Pure.
[[nodiscard]] Result<long long> ParseBootTime(std::string_view text);

// Collects the process metrics of this process. A value that cannot be read
// is left out of that scrape rather than failing it. Thread-safe.
class ProcessCollector : public ::prometheus::Collectable {
 public:
  ProcessCollector();
  std::vector<::prometheus::MetricFamily> Collect() const override;

 private:
  double start_time_seconds_ = 0;  // 0: unknown, left out
};

}  // namespace platform::metrics

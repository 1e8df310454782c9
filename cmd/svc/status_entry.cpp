#include "cmd/svc/status_entry.h"

#include <utility>

#include "internal/appconfig/secrets.h"

namespace svc {
namespace {

using platform::cron::Verdict;

std::optional<platform::cron::Schedule> ScheduleOf(const Verdict& verdict) {
  if (verdict.kind == Verdict::Kind::kRejected) return std::nullopt;
  return verdict.schedule;
}

}  // namespace

std::string EntryId(std::string_view, std::size_t index) { return std::to_string(index); }

status::Descriptor Describe(const appconfig::Link& link, std::size_t index, std::uint32_t line,
                            std::optional<platform::cron::Schedule> schedule, bool never) {
  const platform::secret::Secrets secrets = appconfig::Secrets(link);
  status::Descriptor d;
  d.kind = "links";
  d.index = index;
  d.line = line;
  d.id = secrets.Scrub(EntryId(d.kind, index));
  d.linkid = secrets.Scrub(link.Linkid);
  d.source = secrets.Scrub(link.Source);
  d.siteuuids.push_back(secrets.Scrub(link.Siteuuid));
  d.cron = secrets.Scrub(link.Cron);
  d.schedule = std::move(schedule);
  d.never = never;
  return d;
}

status::Descriptor Describe(const appconfig::CallStat& stat, std::size_t index,
                            std::uint32_t line, std::optional<platform::cron::Schedule> schedule,
                            bool never) {
  const platform::secret::Secrets secrets = appconfig::Secrets(stat);
  status::Descriptor d;
  d.kind = "callStats";
  d.index = index;
  d.line = line;
  d.id = secrets.Scrub(EntryId(d.kind, index));
  d.source = secrets.Scrub(stat.Source);
  d.siteuuids.reserve(stat.Nodes.size());
  for (const appconfig::CallStatNode& node : stat.Nodes) {
    d.siteuuids.push_back(secrets.Scrub(node.Siteuuid));
  }
  d.cron = secrets.Scrub(stat.Cron);
  d.schedule = std::move(schedule);
  d.never = never;
  return d;
}

status::Descriptor Describe(const appconfig::Link& link, std::size_t index, std::uint32_t line,
                            const Verdict& verdict) {
  return Describe(link, index, line, ScheduleOf(verdict), verdict.kind == Verdict::Kind::kNever);
}

status::Descriptor Describe(const appconfig::CallStat& stat, std::size_t index,
                            std::uint32_t line, const Verdict& verdict) {
  return Describe(stat, index, line, ScheduleOf(verdict), verdict.kind == Verdict::Kind::kNever);
}

}  // namespace svc

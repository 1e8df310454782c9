/*
 * Turns compiled plan entries into descriptors for the status board. The overloads taking a
 * verdict reduce it to an optional schedule and a never flag, then hand over to the overloads that
 * fill the fields; a caller that already has the schedule enters there directly. Nothing is kept
 * between calls.
 */
#include "cmd/svc/status_entry.h"

#include <utility>

namespace svc {
namespace {

using platform::cron::Verdict;

// A rejected verdict yields no schedule whatever its schedule member holds; every other kind,
// kNever included, passes that member on.
std::optional<platform::cron::Schedule> ScheduleOf(const Verdict& verdict) {
  if (verdict.kind == Verdict::Kind::kRejected) return std::nullopt;
  return verdict.schedule;
}

}  // namespace

std::string EntryId(const plan::Identity& identity) { return identity.Text(); }

status::Descriptor Describe(const plan::Link& compiled, std::size_t index, std::uint32_t line,
                            std::optional<platform::cron::Schedule> schedule, bool never) {
  const appconfig::Link& link = compiled.record;
  const plan::Scrubber& secrets = compiled.scrubber();
  status::Descriptor d;
  d.kind = "links";
  d.index = index;
  d.line = line;
  d.id = EntryId(compiled.identity);
  d.linkid = secrets.Scrub(link.Linkid);
  d.source = secrets.Scrub(link.Source);
  // A link names one site, so the list has exactly one element, even for an empty Siteuuid.
  d.siteuuids.push_back(secrets.Scrub(link.Siteuuid));
  d.cron = secrets.Scrub(link.Cron);
  d.schedule = std::move(schedule);
  d.never = never;
  return d;
}

status::Descriptor Describe(const plan::CallStat& compiled, std::size_t index, std::uint32_t line,
                            std::optional<platform::cron::Schedule> schedule, bool never) {
  const appconfig::CallStat& stat = compiled.record;
  const plan::Scrubber& secrets = compiled.scrubber();
  status::Descriptor d;
  d.kind = "callStats";
  d.index = index;
  d.line = line;
  d.id = EntryId(compiled.identity);
  d.source = secrets.Scrub(stat.Source);
  d.siteuuids.reserve(stat.Nodes.size());
  // One element per node in configured order, duplicates kept; no nodes leave the list empty. The
  // descriptor's linkid isn't set for this kind.
  for (const appconfig::CallStatNode& node : stat.Nodes) {
    d.siteuuids.push_back(secrets.Scrub(node.Siteuuid));
  }
  d.cron = secrets.Scrub(stat.Cron);
  d.schedule = std::move(schedule);
  d.never = never;
  return d;
}

status::Descriptor Describe(const plan::Link& link, std::size_t index, std::uint32_t line,
                            const Verdict& verdict) {
  // Rejected gives no schedule with never false, while kNever gives never true, so the two cases
  // stay distinguishable in the descriptor.
  return Describe(link, index, line, ScheduleOf(verdict), verdict.kind == Verdict::Kind::kNever);
}

status::Descriptor Describe(const plan::CallStat& stat, std::size_t index, std::uint32_t line,
                            const Verdict& verdict) {
  return Describe(stat, index, line, ScheduleOf(verdict), verdict.kind == Verdict::Kind::kNever);
}

}  // namespace svc

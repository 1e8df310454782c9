#include "internal/entities/callStats/worker.h"

#include <chrono>

#include "internal/entities/callStats/builder.h"
#include "internal/exporter/exporter.h"
#include "internal/platform/log/log.h"
#include "internal/platform/prometheus/query.h"
#include "internal/platform/prometheus/value_text.h"

namespace callStats {

namespace prom = platform::prometheus;

namespace {

// The value text of one query, read at the moment it is sent; empty for a
// vector without samples.
platform::Result<std::string> ValueOf(const prom::Client& client, prom::Deadline deadline,
                                      const std::string& expr) {
  const std::vector<prom::Sample> samples =
      TRY(prom::Query(client, deadline, expr, std::chrono::system_clock::now()));
  if (samples.empty()) return std::string();
  return prom::ValueText(samples.back().value);
}

}  // namespace

platform::Status Worker(appconfig::CallStat stat, bool debug) {
  // One deadline for every query of every node: a slow target late in the
  // run eats into the time left for the next node's queries.
  const prom::Deadline deadline = prom::RunDeadline();
  platform::log::Debug("Worker " + stat.Source + " start");

  const prom::Client client = TRY(prom::NewClient(stat.Prometheus));

  for (const appconfig::CallStatNode& node : stat.Nodes) {
    const std::string active = TRY(ValueOf(client, deadline, node.Numberofactivecalls));
    const std::string calls = TRY(ValueOf(client, deadline, node.Numberofcalls));
    const std::string condition = TRY(ValueOf(client, deadline, node.Condition));

    models::KivoExport doc;
    doc.Statisticscalls.push_back(KivoStatBuilder(node.Siteuuid, active, calls, condition));
    for (const appconfig::ExportTarget& target : stat.ExportTargets) {
      const std::string url = target.Url + "/kivo/KivoNOC/statistics/" + node.Siteuuid + "/calls";
      TRY(exporter::Exporter(target, url, doc, debug));
    }
  }

  platform::log::Debug("Worker " + stat.Source + " finished");
  return {};
}

}  // namespace callStats

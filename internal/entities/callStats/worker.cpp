/*
 * Takes a call-statistics job through its nodes strictly one after another: three query values
 * become one document, which goes to every target before the next node is queried. The first
 * failed query or delivery ends the whole run, so what earlier nodes delivered stays delivered and
 * later nodes are not reached.
 */
#include "internal/entities/callStats/worker.h"

#include <chrono>
#include <string>
#include <string_view>

#include "internal/entities/callStats/builder.h"
#include "internal/exporter/exporter.h"
#include "internal/exporter/target.h"
#include "internal/platform/log/log.h"
#include "internal/platform/prometheus/query.h"
#include "internal/platform/prometheus/value_text.h"

namespace callStats {

namespace prom = platform::prometheus;

namespace {

// The value text of one query, read at the moment it is sent; empty for a
// vector without samples.
asio::awaitable<platform::Result<std::string>> ValueOf(const prom::Client& client,
                                                       prom::Deadline deadline,
                                                       std::string expr,
                                                       const entities::Peers& peers,
                                                       platform::stall::Watched watched,
                                                       std::string_view site) {
  // A named local, so that the step spans the wait below and ends with this coroutine on every
  // return path.
  const platform::stall::Step step(watched, "query", site, client.post_url);
  const auto samples = co_await prom::Query(client, deadline, std::move(expr),
                                            peers.clock.Now(), peers.transport,
                                            peers.queries);
  if (!samples) co_return std::unexpected(samples.error());
  // No samples is not an error: an empty count is left out of the JSON, and an empty condition
  // becomes "Critical" in conditionMap.
  if (samples->empty()) co_return std::string();
  // When several series match, only the last sample counts.
  co_return prom::ValueText(samples->back().value);
}

}  // namespace

asio::awaitable<platform::Status> Worker(const plan::CallStat& compiled, bool debug,
                                         const entities::Peers& peers,
                                         platform::stall::Watched watched) {
  const appconfig::CallStat& stat = compiled.record;
  // One deadline for every query of every node: a slow target late in the
  // run eats into the time left for the next node's queries.
  const prom::Deadline deadline = prom::RunDeadline(peers.clock);
  if (platform::log::Enabled(platform::log::Level::kDebug)) {
    platform::log::Debug("Worker " + stat.Source + " start");
  }

  // An entry without a usable client fails here, before any query and even when it has no nodes.
  const platform::Result<prom::Client>& client = compiled.prometheus();
  if (!client) co_return std::unexpected(client.error());

  for (const appconfig::CallStatNode& node : stat.Nodes) {
    // Each query is awaited before the next is sent, so the three values of a node are read at
    // slightly different times.
    const auto active = co_await ValueOf(*client, deadline, node.Numberofactivecalls, peers,
                                         watched, node.Siteuuid);
    if (!active) co_return std::unexpected(active.error());
    const auto calls = co_await ValueOf(*client, deadline, node.Numberofcalls, peers, watched,
                                        node.Siteuuid);
    if (!calls) co_return std::unexpected(calls.error());
    const auto condition =
        co_await ValueOf(*client, deadline, node.Condition, peers, watched, node.Siteuuid);
    // The document is built only once all three queries have succeeded; a failed one leaves the
    // node without any delivery.
    if (!condition) co_return std::unexpected(condition.error());

    models::KivoExport doc;
    doc.Statisticscalls.push_back(KivoStatBuilder(node.Siteuuid, *active, *calls, *condition));
    for (const exporter::Target& target : compiled.targets()) {
      const std::string url = exporter::StatisticsUrl(target.written->Url, node.Siteuuid, "calls");
      const platform::stall::Step step(watched, "delivery", node.Siteuuid, url);
      // The document is copied for each target, since Exporter takes it by value: moving it here
      // would leave later targets without the record.
      const platform::Status sent = co_await exporter::Exporter(
          target, url, doc, debug, peers.transport, peers.deliveries);
      if (!sent) co_return sent;
    }
  }

  // Reached only when every node was delivered, so a "start" line without its "finished" line
  // marks a run that failed or is still going.
  if (platform::log::Enabled(platform::log::Level::kDebug)) {
    platform::log::Debug("Worker " + stat.Source + " finished");
  }
  co_return platform::Status();
}

}  // namespace callStats

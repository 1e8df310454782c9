/*
 * Makes one query for a link, reduces its samples to a value text and a service name, and delivers
 * these with the link's identifiers to the targets in turn. An error at any stage ends the run,
 * and targets later in the list then get nothing.
 */
#include "internal/entities/links/worker.h"

#include <chrono>
#include <string>
#include <vector>

#include "internal/entities/links/builder.h"
#include "internal/exporter/exporter.h"
#include "internal/exporter/target.h"
#include "internal/platform/log/log.h"
#include "internal/platform/prometheus/query.h"
#include "internal/platform/prometheus/value_text.h"

namespace links {

namespace prom = platform::prometheus;

asio::awaitable<platform::Status> Worker(const plan::Link& compiled, bool debug,
                                         const entities::Peers& peers,
                                         platform::stall::Watched watched) {
  const appconfig::Link& link = compiled.record;
  // The deadline counts from entry, so time spent in logging and parsing
  // the address is part of the run's budget.
  const prom::Deadline deadline = prom::RunDeadline(peers.clock);
  if (platform::log::Enabled(platform::log::Level::kDebug)) {
    platform::log::Debug("Worker " + link.Source + " start");
  }

  const platform::Result<prom::Client>& client = compiled.prometheus();
  if (!client) co_return std::unexpected(client.error());
  // Declared outside the block so that the result outlives the query's step, which has to end
  // before the first delivery's step begins.
  platform::Result<std::vector<prom::Sample>> samples;
  {
    const platform::stall::Step step(watched, "query", link.Siteuuid, client->post_url);
    samples = co_await prom::Query(*client, deadline, link.Query, peers.clock.Now(),
                                   peers.transport, peers.queries);
  }
  if (!samples) co_return std::unexpected(samples.error());

  std::string value_text;
  std::string service_name;
  // Each match overwrites the one before, across all samples: labels instance="a" then name="b"
  // give "b", and the opposite order gives "a". The name can therefore come from another sample
  // than the value, if the last sample carries neither label.
  for (const prom::Sample& sample : *samples) {
    for (const prom::Label& label : sample.labels) {
      if (label.name == "name" || label.name == "instance") service_name = label.value;
    }
  }
  // Without samples the text stays empty, which conditionMap turns into "Critical"; the document
  // is still delivered.
  if (!samples->empty()) value_text = prom::ValueText(samples->back().value);

  for (const exporter::Target& target : compiled.targets()) {
    // Built anew for each target, because the delivery below moves it away.
    models::KivoExport doc;
    doc.Statisticslinks.push_back(KivoStatBuilder(link, value_text, service_name));
    const std::string url = exporter::StatisticsUrl(target.written->Url, link.Siteuuid, "links");
    const platform::stall::Step step(watched, "delivery", link.Siteuuid, url);
    const platform::Status sent = co_await exporter::Exporter(
        target, url, std::move(doc), debug, peers.transport, peers.deliveries);
    if (!sent) co_return sent;
  }

  if (platform::log::Enabled(platform::log::Level::kDebug)) {
    platform::log::Debug("Worker " + link.Source + " finished");
  }
  co_return platform::Status();
}

}  // namespace links

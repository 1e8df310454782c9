#include "internal/plan/plan.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "internal/appconfig/init.h"
#include "internal/appconfig/schema.h"

namespace plan {
namespace {

namespace secret = platform::secret;

// What a compile shares between entries: thousands of entries name the same
// few addresses and the same targets (through aliases), and each is parsed,
// and its secrets gathered, once.
class Shared {
 public:
  Shared(std::shared_ptr<secret::Learned> learned) : learned_(std::move(learned)) {
    proxies_.AddProxyEnvironment();
  }

  secret::Learned* learned() const { return learned_.get(); }

  Prometheus PrometheusOf(const std::string& address) {
    Prometheus& parsed = prometheus_[address];
    if (parsed == nullptr) {
      parsed = std::make_shared<const platform::Result<platform::prometheus::Client>>(
          platform::prometheus::NewClient(address));
    }
    return parsed;
  }

  // The scrubber of `record`; entries whose secrets come from the same
  // texts share one.
  template <class Record>
  std::shared_ptr<const Scrubber> ScrubberOf(const platform::yaml::RecordSchema<Record>& schema,
                                             const Record& record) {
    std::string key;
    Key(key, record.Prometheus);
    for (const appconfig::ExportTarget& t : record.ExportTargets) {
      for (const std::string* text : {&t.Url, &t.Auth.Username, &t.Auth.Password}) Key(key, *text);
    }
    std::shared_ptr<const Scrubber>& scrubber = scrubbers_[key];
    if (scrubber == nullptr) {
      secret::Secrets secrets = SecretsOf(schema.type, &record);
      secrets.Add(proxies_);
      scrubber = std::make_shared<const Scrubber>(std::move(secrets), learned_);
    }
    return scrubber;
  }

 private:
  // Each text with its length before it, so that no two lists of texts run
  // together into one key.
  static void Key(std::string& key, const std::string& text) {
    key += std::to_string(text.size());
    key += ':';
    key += text;
  }

  const std::shared_ptr<secret::Learned> learned_;
  secret::Secrets proxies_;
  std::unordered_map<std::string, Prometheus> prometheus_;
  std::unordered_map<std::string, std::shared_ptr<const Scrubber>> scrubbers_;
};

template <class Record>
std::shared_ptr<const Entry<Record>> Make(Record record, Identity identity,
                                          const platform::yaml::RecordSchema<Record>& schema,
                                          std::chrono::system_clock::time_point now,
                                          Shared& shared) {
  auto entry = std::make_shared<Entry<Record>>();
  auto held = std::make_shared<const Record>(std::move(record));
  entry->verdict = platform::cron::Judge(held->Cron, now);
  entry->prometheus = shared.PrometheusOf(held->Prometheus);
  entry->targets.reserve(held->ExportTargets.size());
  for (const appconfig::ExportTarget& target : held->ExportTargets) {
    entry->targets.emplace_back(target, shared.learned());
  }
  entry->identity = identity;
  entry->scrubber = shared.ScrubberOf(schema, *held);
  entry->record = std::move(held);
  return entry;
}

}  // namespace

Plan Compile(appconfig::AppConfig config, std::chrono::system_clock::time_point now,
             std::shared_ptr<secret::Learned> learned) {
  Plan plan;
  plan.learned = learned != nullptr ? std::move(learned) : std::make_shared<secret::Learned>();
  Shared shared(plan.learned);
  const std::vector<Identity> link_ids = Identities(config.Links);
  plan.links.reserve(config.Links.size());
  for (std::size_t i = 0; i < config.Links.size(); ++i) {
    plan.links.push_back(Make(std::move(config.Links[i]), link_ids[i], appconfig::records::kLink,
                              now, shared));
  }
  const std::vector<Identity> stat_ids = Identities(config.CallStats);
  plan.call_stats.reserve(config.CallStats.size());
  for (std::size_t i = 0; i < config.CallStats.size(); ++i) {
    plan.call_stats.push_back(Make(std::move(config.CallStats[i]), stat_ids[i],
                                   appconfig::records::kCallStat, now, shared));
  }
  plan.threshold = appconfig::LogThreshold(config.LogLevel);
  plan.election = std::move(config.LeaderElection);
  return plan;
}

Link CompileLink(appconfig::Link link, std::chrono::system_clock::time_point now) {
  appconfig::AppConfig config;
  config.Links.push_back(std::move(link));
  return *Compile(std::move(config), now).links.front();
}

CallStat CompileCallStat(appconfig::CallStat stat, std::chrono::system_clock::time_point now) {
  appconfig::AppConfig config;
  config.CallStats.push_back(std::move(stat));
  return *Compile(std::move(config), now).call_stats.front();
}

}  // namespace plan

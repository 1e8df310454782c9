#include "internal/plan/plan.h"

#include <cstdint>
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
  Shared(std::chrono::system_clock::time_point now, std::shared_ptr<secret::Learned> learned)
      : now_(now), learned_(std::move(learned)) {
    proxies_.AddProxyEnvironment();
  }

  std::shared_ptr<const platform::cron::Verdict> VerdictOf(const std::string& expr) {
    auto& verdict = verdicts_[expr];
    if (verdict == nullptr) {
      verdict = std::make_shared<const platform::cron::Verdict>(platform::cron::Judge(expr, now_));
    }
    return verdict;
  }

  Prometheus PrometheusOf(const std::string& address) {
    Prometheus& parsed = prometheus_[address];
    if (parsed == nullptr) {
      parsed = std::make_shared<const platform::Result<platform::prometheus::Client>>(
          platform::prometheus::NewClient(address));
    }
    return parsed;
  }

  // What `record` shares with the entries that name the same address and
  // the same targets (Common): lists of targets that are the same are
  // judged once, and so is each pair of an address and a list.
  template <class Record>
  std::shared_ptr<const Common> CommonOf(const platform::yaml::RecordSchema<Record>& schema,
                                         const Record& record) {
    Prometheus prometheus = PrometheusOf(record.Prometheus);
    key_.clear();
    for (const appconfig::ExportTarget& t : record.ExportTargets) {
      for (const std::string* text : {&t.Type, &t.Url, &t.Method, &t.Name, &t.Auth.Type,
                                      &t.Auth.Username, &t.Auth.Password, &t.Auth.PasswordFile}) {
        Key(*text);
      }
    }
    auto targets = targets_.find(key_);
    if (targets == targets_.end()) {
      auto made = std::make_shared<Targets>();
      made->written = record.ExportTargets;
      made->judged.reserve(made->written.size());
      for (const appconfig::ExportTarget& target : made->written) {
        made->judged.emplace_back(target, learned_.get());
      }
      targets = targets_.emplace(key_, std::move(made)).first;
    }
    // Each address and each list is made once: the pair of them names the
    // texts that the secrets come from (the fields the record tables mark
    // all lie in the address and the targets; a secret field anywhere else
    // would have to join this key).
    const std::pair<const void*, const void*> from{prometheus.get(), targets->second.get()};
    auto common = commons_.find(from);
    if (common == commons_.end()) {
      secret::Secrets secrets = SecretsOf(schema.type, &record);
      secrets.Add(proxies_);
      auto made = std::make_shared<const Common>(
          Common{std::move(prometheus), targets->second, Scrubber(std::move(secrets), learned_)});
      common = commons_.emplace(from, std::move(made)).first;
    }
    return common->second;
  }

 private:
  // Each text with its length before it, so that no two lists of texts run
  // together into one key.
  void Key(const std::string& text) {
    std::uint64_t n = text.size();
    char length[8];
    for (char& b : length) {
      b = static_cast<char>(n & 0xff);
      n >>= 8;
    }
    key_.append(length, sizeof length).append(text);
  }

  const std::chrono::system_clock::time_point now_;
  const std::shared_ptr<secret::Learned> learned_;
  secret::Secrets proxies_;
  std::unordered_map<std::string, std::shared_ptr<const platform::cron::Verdict>> verdicts_;
  std::string key_;  // reused from entry to entry
  std::unordered_map<std::string, Prometheus> prometheus_;
  std::unordered_map<std::string, std::shared_ptr<const Targets>> targets_;
  struct PairHash {
    std::size_t operator()(const std::pair<const void*, const void*>& p) const {
      const std::hash<const void*> h;
      return h(p.first) * 31 + h(p.second);
    }
  };
  std::unordered_map<std::pair<const void*, const void*>, std::shared_ptr<const Common>, PairHash>
      commons_;
};

template <class Record>
std::shared_ptr<const Entry<Record>> Make(Record record, Identity identity,
                                          const platform::yaml::RecordSchema<Record>& schema,
                                          Shared& shared) {
  auto entry = std::make_shared<Entry<Record>>();
  entry->record = std::move(record);
  entry->common = shared.CommonOf(schema, entry->record);
  entry->identity = identity;
  return entry;
}

}  // namespace

Plan Compile(appconfig::AppConfig config, std::chrono::system_clock::time_point now,
             std::shared_ptr<secret::Learned> learned) {
  Plan plan;
  plan.learned = learned != nullptr ? std::move(learned) : std::make_shared<secret::Learned>();
  Shared shared(now, plan.learned);
  const std::vector<Identity> link_ids = Identities(config.Links);
  plan.links.reserve(config.Links.size());
  plan.link_verdicts.reserve(config.Links.size());
  for (std::size_t i = 0; i < config.Links.size(); ++i) {
    plan.link_verdicts.push_back(shared.VerdictOf(config.Links[i].Cron));
    plan.links.push_back(
        Make(std::move(config.Links[i]), link_ids[i], appconfig::records::kLink, shared));
  }
  const std::vector<Identity> stat_ids = Identities(config.CallStats);
  plan.call_stats.reserve(config.CallStats.size());
  plan.call_stat_verdicts.reserve(config.CallStats.size());
  for (std::size_t i = 0; i < config.CallStats.size(); ++i) {
    plan.call_stat_verdicts.push_back(shared.VerdictOf(config.CallStats[i].Cron));
    plan.call_stats.push_back(Make(std::move(config.CallStats[i]), stat_ids[i],
                                   appconfig::records::kCallStat, shared));
  }
  plan.threshold = appconfig::LogThreshold(config.LogLevel);
  plan.link_lines = std::move(config.LinkLines);
  plan.call_stat_lines = std::move(config.CallStatLines);
  plan.election = std::move(config.Election);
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

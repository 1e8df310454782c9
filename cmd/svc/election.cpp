#include "cmd/svc/election.h"

#include "internal/platform/engine/engine.h"
#include "internal/platform/metrics/recorder.h"

namespace svc {

class Leadership::Metrics final : public platform::election::Observer {
 public:
  void Leading(bool leading) override { platform::metrics::SetLeader(leading); }
  void Error() override { platform::metrics::LeaderElectionFailed(); }
};

Leadership::Leadership(const std::optional<appconfig::ElectionSettings>& settings,
                       const platform::clock::Clock& clock, platform::http::Transport& transport) {
  if (!settings) return;
  metrics_ = std::make_unique<Metrics>();
  pool_ = std::make_unique<platform::http::Pool>(platform::election::PoolSettings());
  election_ = std::make_unique<platform::election::Election>(
      platform::election::Settings{.endpoints = settings->Endpoints,
                                   .key = settings->Key,
                                   .ttl = settings->Ttl,
                                   .value = platform::election::InstanceValue()},
      clock, transport, *pool_, metrics_.get());
}

Leadership::~Leadership() = default;

std::function<bool()> Leadership::Gate() const {
  if (!election_) return nullptr;
  return [election = election_.get()] { return election->MayLead(); };
}

void Leadership::Start() {
  if (!election_) return;
  platform::metrics::SetLeader(false);  // the series exist from the start
  election_->Start(platform::engine::Default().Executor(0));
}

void Leadership::Resign() {
  if (election_) election_->Resign();
}

}  // namespace svc

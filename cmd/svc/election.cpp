/*
 * Builds the election and what it needs only when there are settings; a null election_ then stands
 * for "no election" in the other methods, which do nothing or return a null gate. The observer
 * forwards leadership changes and errors to the recorder, if any.
 */
#include "cmd/svc/election.h"

namespace svc {

// Counts in the recorder, when there is one.
class Leadership::Metrics final : public platform::election::Observer {
 public:
  explicit Metrics(platform::metrics::Recorder* recorder) : recorder_(recorder) {}
  void Leading(bool leading) override {
    if (recorder_ != nullptr) recorder_->SetLeader(leading);
  }
  void Error() override {
    if (recorder_ != nullptr) recorder_->LeaderElectionFailed();
  }

 private:
  platform::metrics::Recorder* const recorder_;
};

Leadership::Leadership(const std::optional<appconfig::ElectionSettings>& settings,
                       const platform::clock::Clock& clock, platform::http::Transport& transport,
                       platform::metrics::Recorder* recorder) {
  if (!settings) return;
  // The election is handed the pool and the observer, so both are made before it. It is also the
  // last member declared, and so the first destroyed.
  metrics_ = std::make_unique<Metrics>(recorder);
  pool_ = std::make_unique<platform::http::Pool>(platform::election::PoolSettings());
  election_ = std::make_unique<platform::election::Election>(
      platform::election::Settings{.endpoints = settings->Endpoints,
                                   .key = settings->Key,
                                   .ttl = settings->Ttl,
                                   .value = platform::election::InstanceValue()},
      clock, transport, *pool_, metrics_.get());
}

// Defined here, where Metrics is a complete type, because the unique_ptr needs that to delete it.
Leadership::~Leadership() = default;

std::function<bool()> Leadership::Gate() const {
  if (!election_) return nullptr;
  return [election = election_.get()] { return election->MayLead(); };
}

void Leadership::Start(const asio::any_io_executor& executor) {
  if (!election_) return;
  metrics_->Leading(false);  // the series exist from the start
  election_->Start(executor);
}

void Leadership::Resign() {
  if (election_) election_->Resign();
}

}  // namespace svc

// Job registration: one job per configured Link, then one per CallStat.
#pragma once

#include <functional>
#include <memory>

#include "cmd/svc/jobs.h"
#include "internal/appconfig/config.h"
#include "internal/plan/plan.h"
#include "internal/platform/cron/scheduler.h"
#include "internal/platform/http/client.h"
#include "internal/platform/metrics/recorder.h"
#include "internal/platform/secret/learned.h"
#include "internal/platform/stall/watch.h"
#include "internal/status/board.h"

// What a reload does with a configuration that loaded.
struct ApplyConfig {
  // Compiles it (plan::Compile) at the scheduler's present time, with the
  // passwords learned so far.
  std::function<plan::Plan(appconfig::AppConfig)> compile;
  // Puts the plan's entries in place of the running ones (Jobs::Replace)
  // and the pools' idle ages after its schedules; with metrics, also counts
  // the exchanges with its peers by their origins.
  std::function<svc::Jobs::Change(const plan::Plan&)> apply;
  // The passwords learned from files so far, which the compiled plans
  // share (for what a failed reload shows); may be null.
  std::shared_ptr<const platform::secret::Learned> learned;
};

namespace svc {

// What the jobs of the service share, for as long as their runs go on: the
// peers of each kind of job (with metrics, through a transport that counts
// each exchange by its origin), the origins counted, and the jobs on the
// scheduler. Made by start and kept by main until the process ends.
class Registration {
 public:
  struct Parts;
  explicit Registration(std::unique_ptr<Parts> parts);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  // Schedules the entries of the plan the service started with
  // (Jobs::Replace on no jobs).
  void Take(const plan::Plan& plan);
  // Compiles a configuration (plan::Compile) at the scheduler's present
  // time, with the passwords learned so far.
  plan::Plan Compile(appconfig::AppConfig config) const;
  // Puts the entries of a plan in place of the running ones
  // (Jobs::Replace), keeping the idle connections for the schedules now in
  // force; with metrics, also counts the exchanges with its peers by their
  // origins. One caller at a time.
  Jobs::Change Apply(const plan::Plan& plan);
  // Compile and Apply, for the reloads; valid while the registration is.
  ApplyConfig Reloading();

 private:
  std::unique_ptr<Parts> parts_;
};

}  // namespace svc

// Compiles appconfig::Config, taking its Links and CallStats over (the rest
// of it stays), and registers the plan's jobs on `scheduler`; every run passes `debug` on
// to its worker, reads the scheduler's clock and sends through `transport`
// on the process-wide pools. With a `recorder`, entries, runs and every
// exchange of a run are counted in it, and the configuration counts as
// loaded now; with a `board`, the entries and their runs are shown on it;
// with a `watch`, every query and delivery of a run is a step on it, so
// that a stalled one is named. `leading`, when set, is the leadership gate
// of the scheduler's admission: every delivery asks it too, right before it
// goes out, and a run that finds it closed ends there unsent (sending.h).
// Rejected expressions are skipped silently. `scheduler`, `transport`,
// `recorder`, `board` and `watch` must outlive the process's runs, and so
// must the registration returned, which a reload applies a configuration
// with. Call once. When memory runs out, writes the fatal line "failed to
// register jobs: cannot allocate memory" and exits with status 1.
std::unique_ptr<svc::Registration> start(platform::cron::Scheduler& scheduler, bool debug,
                                         platform::http::Transport& transport,
                                         platform::metrics::Recorder* recorder,
                                         status::Board* board = nullptr,
                                         const platform::stall::Watch* watch = nullptr,
                                         std::function<bool()> leading = nullptr);

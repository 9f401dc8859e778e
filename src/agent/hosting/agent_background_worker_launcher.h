// Starts the always-on workers when the service host has started and runs
// the stop sequence when it stops.
//
// Start (once): links its own stop source to the host's stopping token, hands
// that token to the instructed-service controller and starts the always-on
// workers in the order given (heartbeat, identity renewal, cloud-host
// provisioning, terminal channel), then logs
// "agent always-on workers started ({Count})".
//
// Stop: stops the instructed services through the controller (a failure is
// logged "Agent product service stop failed." and the sequence goes on),
// cancels its stop source, then stops the always-on workers in reverse start
// order with a 30-second join each (a failure is logged
// "Agent background worker stop failed ({Worker})." and the next is stopped),
// and forgets them.
//
// Owned by the service host. Start runs on the entry thread, Stop on the
// signal thread; both take the launcher's lock, which Stop holds across every
// join. Lock order: launcher, controller, worker.
#ifndef VARNEL_AGENT_HOSTING_AGENT_BACKGROUND_WORKER_LAUNCHER_H_
#define VARNEL_AGENT_HOSTING_AGENT_BACKGROUND_WORKER_LAUNCHER_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "agent/hosting/instructed_service_control.h"
#include "shared/diagnostics/logger.h"
#include "shared/hosting/dedicated_thread_worker.h"
#include "shared/hosting/linked_stop_source.h"

namespace Varnel::Agent::Hosting {

class AgentBackgroundWorkerLauncher {
 public:
  static constexpr std::chrono::milliseconds kJoinTimeout{30'000};

  // `always_on_workers`: in start order; null entries are skipped.
  // `instructed_services`: may be null (no instructed services built).
  // `join_timeout`: a test seam.
  AgentBackgroundWorkerLauncher(std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> always_on_workers,
                                std::shared_ptr<IInstructedServiceControl> instructed_services,
                                std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                std::chrono::milliseconds join_timeout = kJoinTimeout);
  AgentBackgroundWorkerLauncher(const AgentBackgroundWorkerLauncher&) = delete;
  AgentBackgroundWorkerLauncher& operator=(const AgentBackgroundWorkerLauncher&) = delete;

  void Start(std::stop_token host_stopping_token);
  void Stop();

 private:
  const std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>> registered_workers_;
  const std::shared_ptr<IInstructedServiceControl> registered_controller_;
  const std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  const std::chrono::milliseconds join_timeout_;

  std::mutex gate_;
  std::optional<Shared::Hosting::LinkedStopSource> host_stopping_cts_;
  std::optional<std::vector<std::shared_ptr<Shared::Hosting::DedicatedThreadWorker>>> always_on_workers_;
  std::shared_ptr<IInstructedServiceControl> instructed_services_;
};

}  // namespace Varnel::Agent::Hosting

#endif  // VARNEL_AGENT_HOSTING_AGENT_BACKGROUND_WORKER_LAUNCHER_H_

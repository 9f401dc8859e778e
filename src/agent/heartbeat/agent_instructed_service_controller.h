// Starts and stops the two server-instructed workers, certificate sync and the
// Tovrin mesh, on each heartbeat answer and once more at shutdown, and writes
// "running"/"stopped" into the service-status registry.
//
// Ownership: the service host builds one shared instance; it borrows the two
// workers (the mesh worker is absent while the mesh runtime holds none) and
// the process-wide registry. Threads: the heartbeat thread calls Apply, the
// signal-handling thread calls StopAllProductServices; both take the
// controller's lock, which is held through starts and joins. Lock order:
// launcher, controller, worker, registry.
//
// A worker that does not end within its join is not reported as stopped: its
// row becomes "error" with a summary saying it is still stopping, the
// controller keeps counting it as running and never starts a second thread
// beside it; once the late thread has ended, the next answer records the stop.
#ifndef VARNEL_AGENT_HEARTBEAT_AGENT_INSTRUCTED_SERVICE_CONTROLLER_H_
#define VARNEL_AGENT_HEARTBEAT_AGENT_INSTRUCTED_SERVICE_CONTROLLER_H_

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>

#include "shared/diagnostics/logger.h"
#include "shared/hosting/agent_heartbeat_service_kind.h"
#include "shared/hosting/agent_service_status_registry.h"
#include "shared/hosting/dedicated_thread_worker.h"

namespace Varnel::Agent::Heartbeat {

class AgentInstructedServiceController {
 public:
  static constexpr std::chrono::milliseconds kJoinTimeout{30'000};

  // `certificate_sync`: the shared sync worker, or null in a build without
  // certificate sync (its row then always reads "stopped"). `tovrin_mesh`: the
  // mesh runtime's worker, or null when the mesh runtime holds none (the mesh
  // is switched off or could not be built); its row then always reads
  // "stopped". `join_timeout` is a test seam.
  AgentInstructedServiceController(std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> certificate_sync,
                                   std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> tovrin_mesh,
                                   Shared::Hosting::AgentServiceStatusRegistry& registry,
                                   std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                   std::chrono::milliseconds join_timeout = kJoinTimeout);
  AgentInstructedServiceController(const AgentInstructedServiceController&) = delete;
  AgentInstructedServiceController& operator=(const AgentInstructedServiceController&) = delete;

  // Keeps the launcher's stop token; the instructed workers are started with it.
  void AttachHostStoppingToken(std::stop_token token);

  // Starts each listed service that is not running and stops each running
  // one that is not listed. Throws InvalidStateError "Host stopping token is
  // not attached." before AttachHostStoppingToken.
  void Apply(std::span<const Shared::Hosting::AgentHeartbeatServiceKind> enabled_services);

  // Shutdown: stops certificate sync, then the mesh; nothing before attach.
  void StopAllProductServices();

 private:
  struct Slot {
    Shared::Hosting::AgentHeartbeatServiceKind kind;
    std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> worker;
    std::string_view display_name;  // "certificate sync", "Tovrin mesh"
    std::string_view started_message;
    std::string_view stopped_message;
    bool running = false;       // what the controller last did to the worker
    bool stop_pending = false;  // a stop whose join timed out; the thread still ends
  };

  void ApplyCertificateSync(bool want_running);
  void ApplyTovrinMesh(bool want_running);
  // A slot without a worker only records "stopped".
  void ApplySlot(Slot& slot, bool want_running);
  void StartSlot(Slot& slot);
  void StopSlot(Slot& slot);
  void RecordStopped(Slot& slot);
  void RecordStillStopping(Slot& slot);

  std::mutex gate_;
  Slot certificate_sync_;
  Slot tovrin_mesh_;
  Shared::Hosting::AgentServiceStatusRegistry& registry_;
  const std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  const bool tovrin_mesh_conf_enabled_;
  const std::chrono::milliseconds join_timeout_;
  std::stop_token host_stopping_token_;
  bool host_attached_ = false;
};

}  // namespace Varnel::Agent::Heartbeat

#endif  // VARNEL_AGENT_HEARTBEAT_AGENT_INSTRUCTED_SERVICE_CONTROLLER_H_

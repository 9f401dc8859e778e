/*
 * Drives the two instructed workers, each held in a Slot, from the list carried by each heartbeat
 * answer. Apply and StopAllProductServices take the lock and call ApplySlot for each slot, always
 * certificate sync before mesh. ApplySlot compares the wanted state with the slot's running flag,
 * then starts or stops the worker and writes each change to the status registry and the log.
 * AttachHostStoppingToken must be called first, because workers are started with the stored token.
 * A stop whose join times out leaves the slot marked running with stop_pending set, until a later
 * call finds the thread gone.
 */
#include "agent/heartbeat/agent_instructed_service_controller.h"

#include <algorithm>
#include <string>
#include <utility>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Heartbeat {

using Shared::Hosting::AgentHeartbeatServiceKind;

// tovrin_mesh_conf_enabled_ reads the slot's worker rather than the parameter, which has already
// been moved into the slot by then. This works only because that field is declared after
// tovrin_mesh_.
AgentInstructedServiceController::AgentInstructedServiceController(
    std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> certificate_sync,
    std::shared_ptr<Shared::Hosting::DedicatedThreadWorker> tovrin_mesh,
    Shared::Hosting::AgentServiceStatusRegistry& registry, std::shared_ptr<Shared::Diagnostics::ILogger> logger,
    std::chrono::milliseconds join_timeout)
    : certificate_sync_{AgentHeartbeatServiceKind::CertificateSync,
                        std::move(certificate_sync),
                        "certificate sync",
                        "certificate sync service started from heartbeat instruction",
                        "certificate sync service stopped (not in enabled_services)"},
      tovrin_mesh_{AgentHeartbeatServiceKind::TovrinMesh,
                   std::move(tovrin_mesh),
                   "Tovrin mesh",
                   "Tovrin mesh service started from heartbeat instruction",
                   "Tovrin mesh service stopped (not in enabled_services or conf disabled)"},
      registry_(registry),
      logger_(logger ? std::move(logger) : Shared::Diagnostics::NullLogger::Instance()),
      tovrin_mesh_conf_enabled_(tovrin_mesh_.worker != nullptr),
      join_timeout_(join_timeout) {
}

void AgentInstructedServiceController::AttachHostStoppingToken(std::stop_token token) {
  std::lock_guard lock(gate_);
  host_stopping_token_ = std::move(token);
  host_attached_ = true;
}

void AgentInstructedServiceController::Apply(std::span<const AgentHeartbeatServiceKind> enabled_services) {
  std::lock_guard lock(gate_);
  if (!host_attached_) throw Shared::Diagnostics::InvalidStateError("Host stopping token is not attached.");
  // This is a linear search, so duplicate or unknown kinds in the list change nothing.
  const auto listed = [&](AgentHeartbeatServiceKind kind) {
    return std::find(enabled_services.begin(), enabled_services.end(), kind) != enabled_services.end();
  };
  ApplyCertificateSync(listed(AgentHeartbeatServiceKind::CertificateSync));
  // The mesh runs only when it is listed and a mesh worker was given. Without a worker, ApplySlot
  // records it as stopped either way.
  ApplyTovrinMesh(listed(AgentHeartbeatServiceKind::TovrinMesh) && tovrin_mesh_conf_enabled_);
}

void AgentInstructedServiceController::StopAllProductServices() {
  std::lock_guard lock(gate_);
  // Before attach, no worker can have been started, so shutdown writes no rows and no log lines.
  if (!host_attached_) return;
  ApplyCertificateSync(false);
  ApplyTovrinMesh(false);
}

void AgentInstructedServiceController::ApplyCertificateSync(bool want_running) {
  ApplySlot(certificate_sync_, want_running);
}

void AgentInstructedServiceController::ApplyTovrinMesh(bool want_running) { ApplySlot(tovrin_mesh_, want_running); }

void AgentInstructedServiceController::ApplySlot(Slot& slot, bool want_running) {
  if (!slot.worker) {
    registry_.SetStopped(slot.kind);
    return;
  }
  if (slot.stop_pending) {
    // An earlier stop timed out. While its thread lives nothing can be done:
    // neither a second thread nor a "stopped" row.
    if (slot.worker->IsRunning()) return;
    // Once the late thread has ended, the stop is recorded and logged. The wanted state is then
    // applied from running == false, so a listed service starts again with a new thread.
    slot.stop_pending = false;
    RecordStopped(slot);
  }
  if (want_running != slot.running) {
    if (want_running) {
      StartSlot(slot);
    } else {
      StopSlot(slot);
    }
  } else if (!want_running) {
    registry_.SetStopped(slot.kind);
  }
}

void AgentInstructedServiceController::StartSlot(Slot& slot) {
  slot.worker->Start(host_stopping_token_);
  slot.running = true;
  registry_.SetRunning(slot.kind);
  logger_->LogInformation(slot.started_message);
}

void AgentInstructedServiceController::StopSlot(Slot& slot) {
  slot.worker->Stop(join_timeout_);
  // running stays true on a timeout, so the next answer neither starts a second thread nor writes
  // "stopped".
  if (slot.worker->IsRunning()) {
    RecordStillStopping(slot);
    return;
  }
  RecordStopped(slot);
}

void AgentInstructedServiceController::RecordStopped(Slot& slot) {
  slot.running = false;
  registry_.SetStopped(slot.kind);
  logger_->LogInformation(slot.stopped_message);
}

void AgentInstructedServiceController::RecordStillStopping(Slot& slot) {
  slot.stop_pending = true;
  // Truncated to whole seconds: a 20 ms join reports "0s", and the default 30 000 ms reports
  // "30s".
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(join_timeout_).count();
  registry_.SetError(slot.kind, std::string(slot.display_name) + " did not stop within " + std::to_string(seconds) +
                                    "s and is still finishing its current work.");
  logger_->LogWarning("{Service} service did not stop within {TimeoutSeconds}s; it keeps running until its current work ends",
                      slot.display_name, seconds);
}

}  // namespace Varnel::Agent::Heartbeat

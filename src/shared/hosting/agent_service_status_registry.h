// The process-wide table of the instructed services' states, reported to the
// server with every heartbeat.
//
// The instructed-service controller writes "running"/"stopped", the
// certificate-sync and mesh workers write their last error or clear it, and
// the heartbeat reads a snapshot into each request. One instance per process
// (AgentServiceStatusRegistryAccess::Instance); tests may build their own.
// Every member may be called from any thread; the internal lock is a leaf
// lock (nothing else is taken while it is held).
#ifndef VARNEL_SHARED_HOSTING_AGENT_SERVICE_STATUS_REGISTRY_H_
#define VARNEL_SHARED_HOSTING_AGENT_SERVICE_STATUS_REGISTRY_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/hosting/agent_heartbeat_contracts.h"
#include "shared/hosting/agent_heartbeat_service_kind.h"

namespace Varnel::Shared::Hosting {

class AgentServiceStatusRegistry {
 public:
  // One row; only Error rows carry a summary.
  struct ServiceRow {
    AgentHeartbeatServiceState State = AgentHeartbeatServiceState::Stopped;
    std::optional<std::string> Summary;

    friend bool operator==(const ServiceRow&, const ServiceRow&) = default;
  };

  AgentServiceStatusRegistry() = default;
  AgentServiceStatusRegistry(const AgentServiceStatusRegistry&) = delete;
  AgentServiceStatusRegistry& operator=(const AgentServiceStatusRegistry&) = delete;

  void SetStopped(AgentHeartbeatServiceKind kind);
  void SetRunning(AgentHeartbeatServiceKind kind);
  // A blank summary throws ArgumentError "Summary is required." and leaves
  // the row unchanged; otherwise the row becomes Error with the trimmed text.
  void SetError(AgentHeartbeatServiceKind kind, std::string_view summary);
  // An Error row goes back to Running; any other row (or no row) is left as is.
  void ClearError(AgentHeartbeatServiceKind kind);

  // The current row of a service, if one was ever written.
  std::optional<ServiceRow> TryGetRow(AgentHeartbeatServiceKind kind) const;

  // A consistent copy of every row, certificate sync first.
  std::vector<ReportAgentServiceStatusRequest> BuildServicesSnapshot() const;

 private:
  mutable std::mutex gate_;
  std::map<AgentHeartbeatServiceKind, ServiceRow> rows_;  // ordered by the kind's number
};

struct AgentServiceStatusRegistryAccess {
  // The process-wide registry, created on first use; never destroyed before
  // the workers that write it.
  static AgentServiceStatusRegistry& Instance();
};

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_AGENT_SERVICE_STATUS_REGISTRY_H_

// The heartbeat's wire records: the status report the agent posts to
// "/clients/me/status" and the answer that names the services to run.
//
// Plain values with member-wise equality; any thread may use its own copy.
// The JSON binding lives with the heartbeat client (agent/hosting).
#ifndef VARNEL_SHARED_HOSTING_AGENT_HEARTBEAT_CONTRACTS_H_
#define VARNEL_SHARED_HOSTING_AGENT_HEARTBEAT_CONTRACTS_H_

#include <optional>
#include <string>
#include <vector>

#include "shared/hosting/agent_heartbeat_service_kind.h"

namespace Varnel::Shared::Hosting {

struct ReportAgentServiceStatusRequest {
  AgentHeartbeatServiceKind Service = AgentHeartbeatServiceKind::CertificateSync;
  AgentHeartbeatServiceState State = AgentHeartbeatServiceState::Stopped;
  std::optional<std::string> Summary;

  friend bool operator==(const ReportAgentServiceStatusRequest&, const ReportAgentServiceStatusRequest&) = default;
};

struct ReportAgentStatusRequest {
  bool TpmPkcs11Available = false;
  bool TpmSealAvailable = false;
  std::vector<ReportAgentServiceStatusRequest> Services;

  friend bool operator==(const ReportAgentStatusRequest&, const ReportAgentStatusRequest&) = default;
};

struct ReportAgentStatusResponse {
  std::vector<AgentHeartbeatServiceKind> EnabledServices;

  friend bool operator==(const ReportAgentStatusResponse&, const ReportAgentStatusResponse&) = default;
};

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_AGENT_HEARTBEAT_CONTRACTS_H_

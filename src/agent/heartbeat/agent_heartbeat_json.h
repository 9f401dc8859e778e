// The JSON binding of the heartbeat's wire records: the status report is
// written compactly in snake_case with nulls and the service and state wire
// texts; the answer's "enabled_services" is read by exact property name,
// each service word trimmed and then matched exactly.
//
// Stateless; any thread.
#ifndef VARNEL_AGENT_HEARTBEAT_AGENT_HEARTBEAT_JSON_H_
#define VARNEL_AGENT_HEARTBEAT_AGENT_HEARTBEAT_JSON_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/hosting/agent_heartbeat_contracts.h"

namespace Varnel::Agent::Heartbeat {

class AgentHeartbeatJsonContext {
 public:
  AgentHeartbeatJsonContext() = delete;

  static std::string SerializeRequest(const Shared::Hosting::ReportAgentStatusRequest& request);

  // The answer's service list. Nothing when the document is the literal null
  // or has no (or a null) "enabled_services". JsonError for text that is not
  // JSON (an empty body included), a root that is neither an object nor
  // null, a list that is not an array, and an element that is not one of
  // the service words ("service must be one of: certificate_sync,
  // tovrin_mesh.").
  static std::optional<std::vector<Shared::Hosting::AgentHeartbeatServiceKind>> ReadEnabledServices(
      std::string_view json);
};

}  // namespace Varnel::Agent::Heartbeat

#endif  // VARNEL_AGENT_HEARTBEAT_AGENT_HEARTBEAT_JSON_H_

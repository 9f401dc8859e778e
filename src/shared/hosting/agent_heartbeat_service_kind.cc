/*
 * Converts heartbeat service kinds and service states to and from their snake_case wire strings.
 * Formatting a value outside the enum throws ArgumentError. Parsing trims the text first, then
 * compares it exactly, and reports an unknown string by returning false.
 */
#include "shared/hosting/agent_heartbeat_service_kind.h"

#include "shared/diagnostics/errors.h"
#include "shared/hosting/agent_heartbeat_text.h"

namespace Varnel::Shared::Hosting {

std::string_view AgentHeartbeatServiceKindExtensions::ToWireValue(AgentHeartbeatServiceKind kind) {
  switch (kind) {
    case AgentHeartbeatServiceKind::CertificateSync:
      return "certificate_sync";
    case AgentHeartbeatServiceKind::TovrinMesh:
      return "tovrin_mesh";
  }
  // Reached only for a value that matches no case, such as an enum cast from an out-of-range
  // integer.
  throw Diagnostics::ArgumentError("Unknown agent heartbeat service.");
}

bool AgentHeartbeatServiceKindExtensions::TryParseWireValue(std::string_view text,
                                                            AgentHeartbeatServiceKind& kind) {
  // The comparison after trimming is case-sensitive, so "Certificate_Sync" fails; on failure
  // `kind` is left as it was.
  const std::string_view trimmed = TrimHeartbeatText(text);
  if (trimmed == "certificate_sync") {
    kind = AgentHeartbeatServiceKind::CertificateSync;
    return true;
  }
  if (trimmed == "tovrin_mesh") {
    kind = AgentHeartbeatServiceKind::TovrinMesh;
    return true;
  }
  return false;
}

std::string_view AgentHeartbeatServiceStateExtensions::ToWireValue(AgentHeartbeatServiceState state) {
  switch (state) {
    case AgentHeartbeatServiceState::Stopped:
      return "stopped";
    case AgentHeartbeatServiceState::Running:
      return "running";
    case AgentHeartbeatServiceState::Error:
      return "error";
  }
  throw Diagnostics::ArgumentError("Unknown agent heartbeat service state.");
}

bool AgentHeartbeatServiceStateExtensions::TryParseWireValue(std::string_view text,
                                                             AgentHeartbeatServiceState& state) {
  // As with kinds, only exact lower-case text is accepted after trimming, and `state` is unchanged
  // when false is returned.
  const std::string_view trimmed = TrimHeartbeatText(text);
  if (trimmed == "stopped") {
    state = AgentHeartbeatServiceState::Stopped;
  } else if (trimmed == "running") {
    state = AgentHeartbeatServiceState::Running;
  } else if (trimmed == "error") {
    state = AgentHeartbeatServiceState::Error;
  } else {
    return false;
  }
  return true;
}

}  // namespace Varnel::Shared::Hosting

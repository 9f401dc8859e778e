// The services the server can switch on through the heartbeat answer, the
// states the agent reports for them, and their fixed wire texts.
//
// Plain enumerations and stateless helpers; callable from any thread.
#ifndef VARNEL_SHARED_HOSTING_AGENT_HEARTBEAT_SERVICE_KIND_H_
#define VARNEL_SHARED_HOSTING_AGENT_HEARTBEAT_SERVICE_KIND_H_

#include <cstdint>
#include <string_view>

namespace Varnel::Shared::Hosting {

enum class AgentHeartbeatServiceKind : std::uint8_t {
  CertificateSync = 1,  // "certificate_sync"
  TovrinMesh = 2,       // "tovrin_mesh"
};

enum class AgentHeartbeatServiceState : std::uint8_t {
  Stopped = 1,  // "stopped"
  Running = 2,  // "running"
  Error = 3,    // "error"
};

struct AgentHeartbeatServiceKindExtensions {
  // The wire text; a value outside the enumeration throws ArgumentError
  // "Unknown agent heartbeat service.".
  static std::string_view ToWireValue(AgentHeartbeatServiceKind kind);
  // False for a blank text; otherwise the trimmed text must equal a wire text
  // exactly (lower case).
  static bool TryParseWireValue(std::string_view text, AgentHeartbeatServiceKind& kind);
};

struct AgentHeartbeatServiceStateExtensions {
  // ArgumentError "Unknown agent heartbeat service state." outside the set.
  static std::string_view ToWireValue(AgentHeartbeatServiceState state);
  static bool TryParseWireValue(std::string_view text, AgentHeartbeatServiceState& state);
};

}  // namespace Varnel::Shared::Hosting

#endif  // VARNEL_SHARED_HOSTING_AGENT_HEARTBEAT_SERVICE_KIND_H_

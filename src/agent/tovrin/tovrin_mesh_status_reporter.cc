/*
 * Forwards the mesh cycle's issue and clear calls to the borrowed status registry under the
 * TovrinMesh service kind.
 */
#include "agent/tovrin/tovrin_mesh_status_reporter.h"

namespace Varnel::Agent::Tovrin {

using Shared::Hosting::AgentHeartbeatServiceKind;

void TovrinMeshStatusReporter::SetTovrinMeshIssue(const std::string& summary) {
  registry_.SetError(AgentHeartbeatServiceKind::TovrinMesh, summary);
}

void TovrinMeshStatusReporter::ClearTovrinMeshIssue() { registry_.ClearError(AgentHeartbeatServiceKind::TovrinMesh); }

}  // namespace Varnel::Agent::Tovrin

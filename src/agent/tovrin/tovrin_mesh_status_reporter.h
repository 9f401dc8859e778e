// Writes the mesh row ("tovrin_mesh") of the service-status table that the
// heartbeat carries: an error with the tick's reason, or back to "running".
// Borrows the registry (the process-wide one in the agent); any thread.
#ifndef VARNEL_AGENT_TOVRIN_TOVRIN_MESH_STATUS_REPORTER_H_
#define VARNEL_AGENT_TOVRIN_TOVRIN_MESH_STATUS_REPORTER_H_

#include "shared/hosting/agent_service_status_registry.h"
#include "tovrin/mesh/tovrin_mesh_interfaces.h"

namespace Varnel::Agent::Tovrin {

class TovrinMeshStatusReporter final : public Varnel::Tovrin::Mesh::ITovrinMeshStatusReporter {
 public:
  explicit TovrinMeshStatusReporter(Shared::Hosting::AgentServiceStatusRegistry& registry) : registry_(registry) {}
  void SetTovrinMeshIssue(const std::string& summary) override;
  void ClearTovrinMeshIssue() override;

 private:
  Shared::Hosting::AgentServiceStatusRegistry& registry_;
};

}  // namespace Varnel::Agent::Tovrin

#endif  // VARNEL_AGENT_TOVRIN_TOVRIN_MESH_STATUS_REPORTER_H_

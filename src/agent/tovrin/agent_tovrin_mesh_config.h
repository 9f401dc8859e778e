// The mesh's fixed settings on the agent: a tick every 30 seconds and an
// inventory pass (which is also the largest age of a gateway baseline) every
// 15 minutes. `Enabled` is set once by the runtime before the engine is
// built. Immutable afterwards; any thread.
#ifndef VARNEL_AGENT_TOVRIN_AGENT_TOVRIN_MESH_CONFIG_H_
#define VARNEL_AGENT_TOVRIN_AGENT_TOVRIN_MESH_CONFIG_H_

#include <chrono>

#include "tovrin/mesh/tovrin_mesh_interfaces.h"

namespace Varnel::Agent::Tovrin {

class AgentTovrinMeshConfig final : public Varnel::Tovrin::Mesh::ITovrinMeshConfig {
 public:
  static constexpr std::chrono::seconds kPlanPollInterval{30};
  static constexpr std::chrono::minutes kInventoryInterval{15};

  explicit AgentTovrinMeshConfig(bool enabled = false) : enabled_(enabled) {}
  bool Enabled() const override { return enabled_; }
  std::chrono::milliseconds PlanPollInterval() const override { return kPlanPollInterval; }
  std::chrono::milliseconds InventoryInterval() const override { return kInventoryInterval; }

 private:
  bool enabled_;
};

}  // namespace Varnel::Agent::Tovrin

#endif  // VARNEL_AGENT_TOVRIN_AGENT_TOVRIN_MESH_CONFIG_H_

// The probe runner the scheduler uses: the plain probe runner with the fresh
// gateway baseline subtracted from every successful ICMP result, and every
// success whose round-trip time is not above zero turned into an error with
// the phase "gateway_compensation". Results are never changed in place.
//
// Owned by the mesh runtime; called from the mesh worker's thread.
#ifndef VARNEL_TOVRIN_MESH_GATEWAY_COMPENSATED_PROBE_RUNNER_H_
#define VARNEL_TOVRIN_MESH_GATEWAY_COMPENSATED_PROBE_RUNNER_H_

#include <chrono>
#include <memory>
#include <string_view>

#include "shared/diagnostics/logger.h"
#include "tovrin/mesh/gateway_rtt_baseline_provider.h"
#include "tovrin/mesh/tovrin_mesh_interfaces.h"
#include "tovrin/probe/i_probe_runner.h"

namespace Varnel::Tovrin::Mesh {

class GatewayCompensatedProbeRunner final : public Probe::IProbeRunner {
 public:
  static constexpr std::string_view kErrorPhase = "gateway_compensation";

  // `logger` may be null.
  GatewayCompensatedProbeRunner(std::shared_ptr<Probe::IProbeRunner> inner,
                                std::shared_ptr<IGatewayRttBaselineProvider> baseline,
                                std::shared_ptr<ITovrinMeshConfig> config,
                                std::shared_ptr<Shared::Diagnostics::ILogger> logger);

  Contracts::TovrinProbeResultItem RunAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                            std::stop_token stop) override;

  static Contracts::TovrinProbeResultItem ApplyGatewayCompensation(const Contracts::TovrinProbeResultItem& result,
                                                                   const IGatewayRttBaselineProvider& baseline,
                                                                   std::chrono::milliseconds max_age,
                                                                   Shared::Diagnostics::ILogger& logger);
  static Contracts::TovrinProbeResultItem CopyWithRtt(const Contracts::TovrinProbeResultItem& result, double rtt);
  static Contracts::TovrinProbeResultItem MarkGatewayCompensationFailure(
      const Contracts::TovrinProbeResultItem& result, Shared::Diagnostics::ILogger& logger);

 private:
  std::shared_ptr<Probe::IProbeRunner> inner_;
  std::shared_ptr<IGatewayRttBaselineProvider> baseline_;
  std::shared_ptr<ITovrinMeshConfig> config_;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_GATEWAY_COMPENSATED_PROBE_RUNNER_H_

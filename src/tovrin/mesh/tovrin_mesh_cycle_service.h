// One mesh tick: every inventory interval (measured on the monotonic clock)
// collect the network inventory, refresh the gateway baseline and publish
// the inventory when it changed; on every tick fetch the measurement plan,
// run the due entries, upload their results and report the mesh's state.
// Plan entries the reader could not read are skipped with one warning per
// plan naming how many there were and the first one's reason; entries past
// the reader's limit with one warning per plan naming how many.
//
// The run history is saved once per tick, when the due entries have run
// (also when running them failed or was stopped); a failed save fails the
// tick at the "probe execution" stage.
//
// A failure while the stop token is not cancelled is turned into a reason
// (TovrinMeshIterationFailure), logged as a warning and reported; the tick
// then ends normally. A failure while stopping leaves the tick unreported.
//
// Owned by the mesh runtime; only the mesh worker's thread calls it, one
// tick at a time.
#ifndef VARNEL_TOVRIN_MESH_TOVRIN_MESH_CYCLE_SERVICE_H_
#define VARNEL_TOVRIN_MESH_TOVRIN_MESH_CYCLE_SERVICE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "shared/diagnostics/logger.h"
#include "tovrin/mesh/gateway_rtt_baseline_provider.h"
#include "tovrin/mesh/measurement_plan_executor.h"
#include "tovrin/mesh/network_inventory_collector.h"
#include "tovrin/mesh/tovrin_mesh_interfaces.h"

namespace Varnel::Tovrin::Mesh {

class ITovrinMeshCycleService {
 public:
  virtual ~ITovrinMeshCycleService() = default;
  // The tick inside the process-wide gate.
  virtual void RunTick(std::stop_token stop) = 0;
  virtual void RunTickAsync(std::stop_token stop) = 0;
};

struct TovrinMeshCycleDependencies {
  std::shared_ptr<ITovrinMeshConfig> config;
  std::shared_ptr<ITovrinMeshTransport> transport;
  std::shared_ptr<NetworkInventoryCollector> inventory_collector;
  std::shared_ptr<IGatewayRttBaselineProvider> gateway_baseline;
  std::shared_ptr<MeasurementPlanExecutor> plan_executor;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger;           // null: nothing logged
  std::shared_ptr<ITovrinMeshStatusReporter> status_reporter;      // null: nothing reported
  std::shared_ptr<ITovrinMeshClock> clock;                         // null: the system clocks
};

class TovrinMeshCycleService final : public ITovrinMeshCycleService {
 public:
  explicit TovrinMeshCycleService(TovrinMeshCycleDependencies dependencies);

  void RunTick(std::stop_token stop) override;
  void RunTickAsync(std::stop_token stop) override;

  // SHA-256 of the inventory's wire form as 64 upper-case hex digits.
  static std::string ComputeNetworkInventoryHash(const Contracts::TovrinNetworkInventoryRequest& inventory);
  // The distinct round ids of the path results, or "none".
  static std::string FormatPublishedPathRoundIds(const std::vector<Contracts::TovrinProbeResultItem>& results);

 private:
  bool InventoryDue() const;
  // Runs the due entries, then saves the run history once.
  std::vector<Contracts::TovrinProbeResultItem> RunDueEntriesAsync(
      const std::vector<Contracts::TovrinMeasurementPlanEntry>& entries, std::stop_token stop);
  // Logs the plan entries the reader set aside or dropped, once per plan.
  void ReportSkippedEntries(const std::shared_ptr<const Contracts::TovrinMeasurementPlanResponse>& plan);

  TovrinMeshCycleDependencies deps_;
  std::optional<std::string> last_inventory_hash_;
  std::optional<std::chrono::steady_clock::time_point> last_inventory_;
  // The plan hash and refusals last logged.
  std::optional<std::pair<std::optional<std::string>, std::vector<Contracts::TovrinRejectedPlanEntry>>>
      reported_rejections_;
  // The plan hash and count of entries past the limit last logged.
  std::optional<std::pair<std::optional<std::string>, std::size_t>> reported_drops_;
  // The plan object last looked at: an unchanged plan is not looked at again.
  std::shared_ptr<const Contracts::TovrinMeasurementPlanResponse> reported_plan_;
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_TOVRIN_MESH_CYCLE_SERVICE_H_

// The small interfaces the mesh engine is built from, so the agent can wire
// it in and tests can replace each part: the mesh settings, the clock, the
// status reporter and the server transport.
//
// Implementations are owned by whoever builds the engine (the agent's mesh
// runtime); the engine borrows them through shared pointers. Only the mesh
// worker's thread calls them unless an implementation says otherwise.
#ifndef VARNEL_TOVRIN_MESH_TOVRIN_MESH_INTERFACES_H_
#define VARNEL_TOVRIN_MESH_TOVRIN_MESH_INTERFACES_H_

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

#include "tovrin/contracts/tovrin_mesh_records.h"

namespace Varnel::Tovrin::Mesh {

class ITovrinMeshConfig {
 public:
  virtual ~ITovrinMeshConfig() = default;
  virtual bool Enabled() const = 0;
  // The pause between two ticks.
  virtual std::chrono::milliseconds PlanPollInterval() const = 0;
  // The inventory cadence and the largest age of a usable gateway baseline.
  virtual std::chrono::milliseconds InventoryInterval() const = 0;
};

// Wall-clock time for what is recorded or sent, and a monotonic clock for
// every age and cadence, so a step of the system clock neither stalls nor
// hurries them.
class ITovrinMeshClock {
 public:
  virtual ~ITovrinMeshClock() = default;
  virtual Contracts::TovrinUtcTime UtcNow() const = 0;
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;
};

// Writes the mesh row of the service-status table.
class ITovrinMeshStatusReporter {
 public:
  virtual ~ITovrinMeshStatusReporter() = default;
  // `summary` is a non-blank reason.
  virtual void SetTovrinMeshIssue(const std::string& summary) = 0;
  virtual void ClearTovrinMeshIssue() = 0;
};

// The mesh's channel to the server.
class ITovrinMeshTransport {
 public:
  virtual ~ITovrinMeshTransport() = default;
  // Never an absent plan: `plan_hash` is never blank, `entries` never absent.
  // Shared, not copied: an unchanged plan is the same object every time.
  virtual std::shared_ptr<const Contracts::TovrinMeasurementPlanResponse> FetchMeasurementPlanAsync(
      std::stop_token stop) = 0;
  virtual void PublishProbeResultsAsync(const Contracts::TovrinProbeResultBatchRequest& batch,
                                        std::stop_token stop) = 0;
  virtual void PublishNetworkInventoryAsync(const Contracts::TovrinNetworkInventoryRequest& inventory,
                                            std::stop_token stop) = 0;
};

// The system clocks.
class SystemTovrinMeshClock final : public ITovrinMeshClock {
 public:
  Contracts::TovrinUtcTime UtcNow() const override { return Contracts::TovrinUtcNow(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_TOVRIN_MESH_INTERFACES_H_

// Test doubles of the mesh engine's seams: a clock the test sets by hand,
// fixed settings, a probe runner that answers from a script and records what
// it ran, and a status reporter that records its calls. Thread-safe where a
// worker thread may call them while the test reads. Not for production.
#ifndef VARNEL_TOVRIN_MESH_TESTING_MESH_TEST_DOUBLES_H_
#define VARNEL_TOVRIN_MESH_TESTING_MESH_TEST_DOUBLES_H_

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "tovrin/mesh/tovrin_mesh_interfaces.h"
#include "tovrin/probe/i_probe_runner.h"

namespace Varnel::Tovrin::Mesh::Testing {

class ManualTovrinMeshClock final : public ITovrinMeshClock {
 public:
  explicit ManualTovrinMeshClock(Contracts::TovrinUtcTime start);
  Contracts::TovrinUtcTime UtcNow() const override;
  std::chrono::steady_clock::time_point SteadyNow() const override;
  // Moves both clocks forward.
  void Advance(std::chrono::nanoseconds step);
  // Steps the wall clock alone (as an administrator or NTP would).
  void StepWallClock(std::chrono::nanoseconds step);

 private:
  mutable std::mutex mutex_;
  Contracts::TovrinUtcTime utc_;
  std::chrono::steady_clock::time_point steady_{};
};

class FixedTovrinMeshConfig final : public ITovrinMeshConfig {
 public:
  FixedTovrinMeshConfig(bool enabled = true, std::chrono::milliseconds plan_poll = std::chrono::seconds(30),
                        std::chrono::milliseconds inventory = std::chrono::minutes(15))
      : enabled_(enabled), plan_poll_(plan_poll), inventory_(inventory) {}
  bool Enabled() const override { return enabled_; }
  std::chrono::milliseconds PlanPollInterval() const override { return plan_poll_; }
  std::chrono::milliseconds InventoryInterval() const override { return inventory_; }

 private:
  bool enabled_;
  std::chrono::milliseconds plan_poll_;
  std::chrono::milliseconds inventory_;
};

// Answers each entry with a success carrying the entry's test key, kinds,
// target and round id, and `rtt_ms`; `before_result` runs first (a test
// may request a stop or throw there).
class ScriptedProbeRunner final : public Probe::IProbeRunner {
 public:
  Contracts::TovrinProbeResultItem RunAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                            std::stop_token stop) override;
  std::vector<std::string> RanKeys() const;

  double rtt_ms = 10.0;
  std::function<void(const Contracts::TovrinMeasurementPlanEntry&, std::stop_token)> before_result;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> ran_;
};

class RecordingStatusReporter final : public ITovrinMeshStatusReporter {
 public:
  void SetTovrinMeshIssue(const std::string& summary) override;
  void ClearTovrinMeshIssue() override;
  // "set:<summary>" or "clear", in call order.
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace Varnel::Tovrin::Mesh::Testing

#endif  // VARNEL_TOVRIN_MESH_TESTING_MESH_TEST_DOUBLES_H_

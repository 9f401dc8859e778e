// Decides on every tick which entries of the measurement plan are due, runs
// them one after another through the probe runner, records when each ran and
// returns their results in run order.
//
// Three kinds of entry, each throttled its own way: path entries (due per
// test key and round, collected during the scan and run last in test-key
// order), triangulation entries (one random member per country group and
// interval) and plain entries (due per test key, in plan order). An interval
// is never below 60 seconds; a recorded time in the future (the clock was set
// back) counts as due. The stop token is checked before each probe, and a run
// is recorded only after its probe returned a result. An entry without a
// recordable throttle key (no test key, or one holding a tab or line break)
// is skipped with a warning. Before the scan, records older than the plan's
// largest interval (at least a day) are dropped from the history. The
// records stay in memory until SaveRunHistory, which the tick calls once
// when its probes are done.
//
// Owned by the mesh runtime; called only from the mesh worker's thread.
#ifndef VARNEL_TOVRIN_MESH_MEASUREMENT_PLAN_EXECUTOR_H_
#define VARNEL_TOVRIN_MESH_MEASUREMENT_PLAN_EXECUTOR_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "shared/diagnostics/logger.h"
#include "tovrin/mesh/tovrin_mesh_interfaces.h"
#include "tovrin/mesh/tovrin_mesh_probe_run_history.h"
#include "tovrin/probe/i_probe_runner.h"

namespace Varnel::Tovrin::Mesh {

// Picks an index in [0, count) uniformly; count is at least 1.
using RandomIndexSource = std::function<std::size_t(std::size_t count)>;

class MeasurementPlanExecutor {
 public:
  static constexpr std::chrono::seconds kMinimumInterval{60};
  static constexpr std::chrono::hours kMinimumRetention{24};
  static constexpr std::string_view kTriangulationKeyPrefix = "triangulation:country:";

  // `logger` and `history` may be null (nothing logged; an in-memory
  // history). `random` null: a process-wide generator.
  MeasurementPlanExecutor(std::shared_ptr<Probe::IProbeRunner> probe_runner, std::shared_ptr<ITovrinMeshClock> clock,
                          std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                          std::shared_ptr<ITovrinMeshProbeRunHistory> history, RandomIndexSource random = nullptr);

  std::vector<Contracts::TovrinProbeResultItem> ExecuteDueEntriesAsync(
      const std::vector<Contracts::TovrinMeasurementPlanEntry>& entries, std::stop_token stop);
  // Writes the run history's changes to its store; a failed write throws.
  void SaveRunHistory();

  bool IsDue(const Contracts::TovrinMeasurementPlanEntry& entry) const;
  // Nothing when the entry has no test key.
  static std::optional<std::string> ProbeThrottleKey(const Contracts::TovrinMeasurementPlanEntry& entry);
  static bool IsPathAnalysisEntry(const Contracts::TovrinMeasurementPlanEntry& entry);
  static bool IsTriangulationCountryGrouped(const Contracts::TovrinMeasurementPlanEntry& entry);
  // Country (case-insensitive, spelled as first met) -> members in plan order.
  static std::vector<std::pair<std::string, std::vector<Contracts::TovrinMeasurementPlanEntry>>>
  GroupTriangulationEntriesByCountry(const std::vector<Contracts::TovrinMeasurementPlanEntry>& entries);

  static std::string FormatTarget(const Contracts::TovrinMeasurementPlanEntry& entry);
  static std::string FormatPathRoundId(const std::optional<std::string>& round_id);
  static std::string FormatProtocol(Contracts::TovrinProtocolKind kind);
  static std::string FormatStatus(Contracts::TovrinProbeStatusKind kind);

 private:
  std::vector<Contracts::TovrinProbeResultItem> RunDuePathAnalysisEntriesAsync(
      std::vector<Contracts::TovrinMeasurementPlanEntry> due_path, std::stop_token stop);
  Contracts::TovrinProbeResultItem RunProbeAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                                 std::stop_token stop);
  bool IsDueAt(const std::string& key, std::chrono::seconds interval) const;
  void DropExpiredRuns(const std::vector<Contracts::TovrinMeasurementPlanEntry>& entries);
  void WarnUnusableKey(const Contracts::TovrinMeasurementPlanEntry& entry) const;

  std::shared_ptr<Probe::IProbeRunner> probe_runner_;
  std::shared_ptr<ITovrinMeshClock> clock_;
  std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  std::shared_ptr<ITovrinMeshProbeRunHistory> probe_run_history_;
  RandomIndexSource random_;
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_MEASUREMENT_PLAN_EXECUTOR_H_

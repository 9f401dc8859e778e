/*
 * Implements the mesh test doubles. Every reader and writer takes the object's mutex, so a worker
 * thread can call them while the test inspects the results.
 */
#include "tovrin/mesh/testing/mesh_test_doubles.h"

namespace Varnel::Tovrin::Mesh::Testing {

ManualTovrinMeshClock::ManualTovrinMeshClock(Contracts::TovrinUtcTime start) : utc_(start) {}

Contracts::TovrinUtcTime ManualTovrinMeshClock::UtcNow() const {
  std::lock_guard lock(mutex_);
  return utc_;
}

std::chrono::steady_clock::time_point ManualTovrinMeshClock::SteadyNow() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

void ManualTovrinMeshClock::Advance(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  // The wall clock takes the step truncated to whole TovrinTicks, while the steady clock takes it
  // in full.
  utc_ += std::chrono::duration_cast<Contracts::TovrinTicks>(step);
  steady_ += step;
}

// Only the wall clock moves, so a test can jump UTC while SteadyNow stays where it was.
void ManualTovrinMeshClock::StepWallClock(std::chrono::nanoseconds step) {
  std::lock_guard lock(mutex_);
  utc_ += std::chrono::duration_cast<Contracts::TovrinTicks>(step);
}

Contracts::TovrinProbeResultItem ScriptedProbeRunner::RunAsync(const Contracts::TovrinMeasurementPlanEntry& entry,
                                                               std::stop_token stop) {
  // before_result runs before the lock is taken and before the key is recorded, so a throw there
  // leaves the entry out of RanKeys.
  if (before_result) before_result(entry, stop);
  Contracts::TovrinProbeResultItem result;
  result.test_key = entry.test_key;
  result.protocol_kind = entry.protocol_kind;
  result.target_host = entry.target_host;
  result.path_round_id = entry.path_round_id;
  result.rtt_ms = rtt_ms;
  std::lock_guard lock(mutex_);
  // An entry without a test key is recorded as "(none)".
  ran_.push_back(entry.test_key.value_or("(none)"));
  return result;
}

std::vector<std::string> ScriptedProbeRunner::RanKeys() const {
  std::lock_guard lock(mutex_);
  return ran_;
}

void RecordingStatusReporter::SetTovrinMeshIssue(const std::string& summary) {
  std::lock_guard lock(mutex_);
  calls_.push_back("set:" + summary);
}

void RecordingStatusReporter::ClearTovrinMeshIssue() {
  std::lock_guard lock(mutex_);
  calls_.push_back("clear");
}

// Returns a copy, so the caller can inspect the calls without holding the lock.
std::vector<std::string> RecordingStatusReporter::Calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace Varnel::Tovrin::Mesh::Testing

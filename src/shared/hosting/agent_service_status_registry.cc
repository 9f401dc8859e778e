/*
 * Keeps one status row per service behind a single mutex. Each setter replaces the whole row,
 * ClearError rewrites only an Error row, and the readers copy rows out under the same lock, so a
 * heartbeat never sees a half-written row. The map is keyed by the enumeration, so any listing
 * follows the kinds' numbers. Instance hands out one heap object per process.
 */
#include "shared/hosting/agent_service_status_registry.h"

#include "shared/diagnostics/errors.h"
#include "shared/hosting/agent_heartbeat_text.h"

namespace Varnel::Shared::Hosting {

void AgentServiceStatusRegistry::SetStopped(AgentHeartbeatServiceKind kind) {
  std::lock_guard lock(gate_);
  // The whole row is replaced, so a summary left by an earlier Error is dropped here.
  rows_[kind] = ServiceRow{AgentHeartbeatServiceState::Stopped, std::nullopt};
}

void AgentServiceStatusRegistry::SetRunning(AgentHeartbeatServiceKind kind) {
  std::lock_guard lock(gate_);
  rows_[kind] = ServiceRow{AgentHeartbeatServiceState::Running, std::nullopt};
}

void AgentServiceStatusRegistry::SetError(AgentHeartbeatServiceKind kind, std::string_view summary) {
  // Trimming and the blank check run before the lock is taken, so a throw leaves both the row and
  // the lock untouched.
  const std::string_view trimmed = TrimHeartbeatText(summary);
  if (trimmed.empty()) throw Diagnostics::ArgumentError("Summary is required.");
  std::lock_guard lock(gate_);
  // The trimmed view still points into the caller's buffer, so it is copied into an owned string
  // before it is stored.
  rows_[kind] = ServiceRow{AgentHeartbeatServiceState::Error, std::string(trimmed)};
}

void AgentServiceStatusRegistry::ClearError(AgentHeartbeatServiceKind kind) {
  std::lock_guard lock(gate_);
  auto row = rows_.find(kind);
  // A missing row stays missing; ClearError never creates one.
  if (row == rows_.end() || row->second.State != AgentHeartbeatServiceState::Error) return;
  row->second = ServiceRow{AgentHeartbeatServiceState::Running, std::nullopt};
}

std::optional<AgentServiceStatusRegistry::ServiceRow> AgentServiceStatusRegistry::TryGetRow(
    AgentHeartbeatServiceKind kind) const {
  std::lock_guard lock(gate_);
  auto row = rows_.find(kind);
  if (row == rows_.end()) return std::nullopt;
  // The row is returned by value, so the caller holds nothing inside the map once the lock is
  // released.
  return row->second;
}

std::vector<ReportAgentServiceStatusRequest> AgentServiceStatusRegistry::BuildServicesSnapshot() const {
  std::lock_guard lock(gate_);
  std::vector<ReportAgentServiceStatusRequest> snapshot;
  snapshot.reserve(rows_.size());
  for (const auto& [kind, row] : rows_) {
    // std::map iterates in ascending key order, so CertificateSync (1) always comes before
    // TovrinMesh (2), whatever order the rows were written in.
    snapshot.push_back(ReportAgentServiceStatusRequest{kind, row.State, row.Summary});
  }
  return snapshot;
}

AgentServiceStatusRegistry& AgentServiceStatusRegistryAccess::Instance() {
  // Deliberately never destroyed: worker threads abandoned after a join
  // time-out may still write to it while the process exits.
  static AgentServiceStatusRegistry* const instance = new AgentServiceStatusRegistry();
  return *instance;
}

}  // namespace Varnel::Shared::Hosting

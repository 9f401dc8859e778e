/*
 * Keeps each throttle key's last run time in an ordered map with a transparent comparator, so
 * lookups by string_view need no temporary std::string. Recording checks the key before writing
 * it, and dropping removes every entry older than the cutoff.
 */
#include "tovrin/mesh/tovrin_mesh_probe_run_history.h"

#include <iterator>

#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Mesh {

bool ITovrinMeshProbeRunHistory::IsRecordableKey(std::string_view key) {
  // "icmp:1" passes; "" and "a\tb" fail.
  return !key.empty() && key.find_first_of("\t\r\n") == std::string_view::npos;
}

namespace {

void RequireRecordableKey(std::string_view key) {
  if (!ITovrinMeshProbeRunHistory::IsRecordableKey(key)) {
    throw Shared::Diagnostics::ArgumentError("A probe run history key must not be empty or hold a tab or line break.");
  }
}

}  // namespace

std::optional<Contracts::TovrinUtcTime> InMemoryTovrinMeshProbeRunHistory::TryGetLastRunUtc(
    std::string_view key) const {
  const auto it = last_run_utc_.find(key);
  if (it == last_run_utc_.end()) return std::nullopt;
  return it->second;
}

void InMemoryTovrinMeshProbeRunHistory::RecordRunUtc(const std::string& key, Contracts::TovrinUtcTime time) {
  RequireRecordableKey(key);
  last_run_utc_[key] = time;
}

void InMemoryTovrinMeshProbeRunHistory::DropRunsBefore(Contracts::TovrinUtcTime cutoff) {
  // The comparison is strictly less-than, so an entry stamped exactly at the cutoff is kept.
  std::erase_if(last_run_utc_, [cutoff](const auto& entry) { return entry.second < cutoff; });
}

}  // namespace Varnel::Tovrin::Mesh

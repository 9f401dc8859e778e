// When each measurement last ran, per throttle key: the scheduler's memory.
//
// InMemoryTovrinMeshProbeRunHistory keeps the times for one process run
// (the scheduler's fallback); FileTovrinMeshProbeRunHistory
// (file_tovrin_mesh_probe_run_history.h) also keeps them on disk so
// intervals hold across restarts.
//
// Recording and dropping change the times in memory only; SaveIfChanged
// writes them to the history's store, once per tick (the cycle service calls
// it through the plan executor when the tick's probes are done).
//
// Keys compare byte for byte. A key holding a tab, CR or LF could not be
// written back as one line, so RecordRunUtc refuses it with ArgumentError.
#ifndef VARNEL_TOVRIN_MESH_TOVRIN_MESH_PROBE_RUN_HISTORY_H_
#define VARNEL_TOVRIN_MESH_TOVRIN_MESH_PROBE_RUN_HISTORY_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tovrin/contracts/tovrin_utc_time.h"

namespace Varnel::Tovrin::Mesh {

class ITovrinMeshProbeRunHistory {
 public:
  virtual ~ITovrinMeshProbeRunHistory() = default;
  virtual std::optional<Contracts::TovrinUtcTime> TryGetLastRunUtc(std::string_view key) const = 0;
  // Sets the key's time, replacing an earlier one.
  virtual void RecordRunUtc(const std::string& key, Contracts::TovrinUtcTime time) = 0;
  // Forgets every record older than `cutoff`: such a measurement is due
  // whatever its interval, so the record only costs space.
  virtual void DropRunsBefore(Contracts::TovrinUtcTime cutoff) = 0;
  // Writes the times to the store when they changed since the last save.
  virtual void SaveIfChanged() = 0;

  // Whether `key` can be recorded: not empty, no tab, CR or LF.
  static bool IsRecordableKey(std::string_view key);
};

// No lock, no file: for use from one thread.
class InMemoryTovrinMeshProbeRunHistory final : public ITovrinMeshProbeRunHistory {
 public:
  std::optional<Contracts::TovrinUtcTime> TryGetLastRunUtc(std::string_view key) const override;
  void RecordRunUtc(const std::string& key, Contracts::TovrinUtcTime time) override;
  void DropRunsBefore(Contracts::TovrinUtcTime cutoff) override;
  void SaveIfChanged() override {}  // nothing to write

 private:
  std::map<std::string, Contracts::TovrinUtcTime, std::less<>> last_run_utc_;
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_TOVRIN_MESH_PROBE_RUN_HISTORY_H_

// The run history the agent uses: the times in memory, mirrored into
// "reachability-mesh-probe-runs.tsv" in the mesh state directory.
//
// File: UTF-8 (a byte-order mark is accepted when read), one "key<TAB>time"
// line per key sorted by key, the time as "yyyy-MM-ddTHH:mm:ss.fffffffZ".
// Blank lines, lines starting with "#", lines without a tab or with the tab
// first, and lines whose time does not parse are skipped; a later line of the
// same key wins.
//
// Recording and dropping change the map only and mark it changed;
// SaveIfChanged, called once at the end of every tick, and the destructor
// rewrite the whole file through a temporary file and a rename, so a crash
// leaves the old or the new file, never half. Saving per tick rather than per
// record keeps a tick's cost linear in the plan: a rewrite per record made a
// tick of N due entries cost N whole-file rewrites and flushes. A crash
// mid-tick loses at most that tick's records, which only makes those
// measurements due again at the next start.
//
// Thread-safe: one lock guards the map and every write. In the agent only
// the mesh worker's thread calls it.
#ifndef VARNEL_TOVRIN_MESH_FILE_TOVRIN_MESH_PROBE_RUN_HISTORY_H_
#define VARNEL_TOVRIN_MESH_FILE_TOVRIN_MESH_PROBE_RUN_HISTORY_H_

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "tovrin/mesh/tovrin_mesh_probe_run_history.h"

namespace Varnel::Tovrin::Mesh {

class FileTovrinMeshProbeRunHistory final : public ITovrinMeshProbeRunHistory {
 public:
  static constexpr std::string_view kFileName = "reachability-mesh-probe-runs.tsv";

  // Creates `state_directory` (0700, with missing parents) and loads the
  // file. ArgumentError "stateDirectory is required." for a blank path;
  // IoError when the directory cannot be made or the file cannot be read.
  explicit FileTovrinMeshProbeRunHistory(const std::string& state_directory);
  // Saves the map when it is still changed; a failure is swallowed (nothing
  // is left to report it to; the records are lost as in a crash).
  ~FileTovrinMeshProbeRunHistory() override;

  std::optional<Contracts::TovrinUtcTime> TryGetLastRunUtc(std::string_view key) const override;
  // Updates the map and marks it changed; the file is written by the next
  // SaveIfChanged.
  void RecordRunUtc(const std::string& key, Contracts::TovrinUtcTime time) override;
  // Marks the map changed only when something was dropped.
  void DropRunsBefore(Contracts::TovrinUtcTime cutoff) override;
  // Rewrites the file when the map changed since the last save. A failed
  // write throws IoError and leaves the map changed (it keeps the new times,
  // so the measurements stay throttled), so the next call tries again.
  void SaveIfChanged() override;

  const std::string& Path() const noexcept { return path_; }

  // The file's lines read into a map (see the header comment).
  static std::map<std::string, Contracts::TovrinUtcTime, std::less<>> Parse(std::string_view content);
  // The file content for a map.
  static std::string Format(const std::map<std::string, Contracts::TovrinUtcTime, std::less<>>& entries);
  // "yyyy-MM-ddTHH:mm:ss.fffffffZ".
  static std::string FormatRoundTrip(Contracts::TovrinUtcTime time);

 private:
  std::map<std::string, Contracts::TovrinUtcTime, std::less<>> Load() const;
  void Save() const;  // with gate_ held

  std::string path_;
  mutable std::mutex gate_;
  std::map<std::string, Contracts::TovrinUtcTime, std::less<>> entries_;
  bool changed_ = false;  // entries_ differs from the file
};

}  // namespace Varnel::Tovrin::Mesh

#endif  // VARNEL_TOVRIN_MESH_FILE_TOVRIN_MESH_PROBE_RUN_HISTORY_H_

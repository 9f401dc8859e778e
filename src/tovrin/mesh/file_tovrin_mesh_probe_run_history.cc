/*
 * Keeps the run history in a map guarded by gate_ and mirrors it into a tab-separated file in the
 * state directory. The constructor makes the directory and loads the file through Parse.
 * RecordRunUtc and DropRunsBefore change only the map and set changed_; SaveIfChanged or the
 * destructor then write the whole map back through Format and an atomic replace. Keys are written
 * in key order, each time with a seven-digit fraction, so the time reads back unchanged.
 */
#include "tovrin/mesh/file_tovrin_mesh_probe_run_history.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "shared/configuration/atomic_file_replacer.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/file_bytes.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Mesh {
namespace {

namespace fs = std::filesystem;
using Contracts::TovrinUtcTime;
using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::IoError;
using Shared::Base::IsBlank;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

void CreateStateDirectory(const fs::path& directory) {
  std::error_code error;
  // An existing directory is used as it is. Only a missing one is created: its parents through
  // create_directories and the last part through mkdir with mode 0700, which the process umask can
  // narrow further.
  if (fs::is_directory(directory, error)) return;
  // Create missing parents, then the directory itself as 0700.
  if (directory.has_parent_path()) {
    fs::create_directories(directory.parent_path(), error);
    if (error) {
      throw IoError(fmt::format("Could not create the mesh state directory {}: {}.", directory.string(),
                                error.message()));
    }
  }
  // EEXIST is tolerated because the path can appear between the check and mkdir. The final check
  // then refuses a path that exists but is not a directory.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    throw IoError(fmt::format("Could not create the mesh state directory {}: {}.", directory.string(),
                              std::strerror(errno)));
  }
  if (!fs::is_directory(directory, error)) {
    throw IoError(fmt::format("The mesh state directory {} is not a directory.", directory.string()));
  }
}

}  // namespace

FileTovrinMeshProbeRunHistory::FileTovrinMeshProbeRunHistory(const std::string& state_directory) {
  if (IsBlank(state_directory)) throw ArgumentError("stateDirectory is required.");
  CreateStateDirectory(fs::path(state_directory));
  // path_ must be set before Load, which reads from it.
  path_ = (fs::path(state_directory) / kFileName).string();
  entries_ = Load();
}

FileTovrinMeshProbeRunHistory::~FileTovrinMeshProbeRunHistory() {
  try {
    SaveIfChanged();
  } catch (const std::exception&) {
    // Nobody is left to report to; the lost records only make their
    // measurements due again at the next start.
  }
}

std::optional<TovrinUtcTime> FileTovrinMeshProbeRunHistory::TryGetLastRunUtc(std::string_view key) const {
  std::lock_guard lock(gate_);
  // The std::less<> comparator lets a string_view key be looked up without building a std::string.
  const auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void FileTovrinMeshProbeRunHistory::RecordRunUtc(const std::string& key, TovrinUtcTime time) {
  if (!IsRecordableKey(key)) {
    throw ArgumentError("A probe run history key must not be empty or hold a tab or line break.");
  }
  std::lock_guard lock(gate_);
  entries_[key] = time;
  changed_ = true;
}

void FileTovrinMeshProbeRunHistory::DropRunsBefore(TovrinUtcTime cutoff) {
  std::lock_guard lock(gate_);
  // Only times strictly before cutoff are erased; a time equal to cutoff stays.
  if (std::erase_if(entries_, [cutoff](const auto& entry) { return entry.second < cutoff; }) > 0) changed_ = true;
}

void FileTovrinMeshProbeRunHistory::SaveIfChanged() {
  std::lock_guard lock(gate_);
  if (!changed_) return;
  Save();
  // changed_ is cleared only after Save returns, so a throwing save leaves it set for the next
  // call.
  changed_ = false;
}

std::map<std::string, TovrinUtcTime, std::less<>> FileTovrinMeshProbeRunHistory::Load() const {
  std::error_code error;
  // A missing file means a first run and yields an empty map; only a failed existence check
  // throws.
  if (!fs::exists(path_, error)) {
    if (error) throw IoError(fmt::format("Could not read {}: {}.", path_, error.message()));
    return {};
  }
  return Parse(Shared::Configuration::ReadFileBytes(path_));
}

void FileTovrinMeshProbeRunHistory::Save() const {
  // The temporary file has a fixed name and is created exclusively: one left
  // by a process killed mid-save would refuse every later save. Only this
  // history writes it, under its lock.
  const std::string temp_name = std::string(kFileName) + ".tmp";
  std::error_code ignored;
  fs::remove(fs::path(path_).parent_path() / temp_name, ignored);
  Shared::Configuration::AtomicFileReplacer().Replace(path_, temp_name, Format(entries_));
}

std::map<std::string, TovrinUtcTime, std::less<>> FileTovrinMeshProbeRunHistory::Parse(std::string_view content) {
  if (content.starts_with(kByteOrderMark)) content.remove_prefix(kByteOrderMark.size());
  std::map<std::string, TovrinUtcTime, std::less<>> entries;
  while (!content.empty()) {
    // A line ends at "\n", "\r\n" or a lone "\r", and the last line needs no break.
    const std::size_t end = content.find_first_of("\r\n");
    std::string_view line = content.substr(0, end);
    if (end == std::string_view::npos) {
      content = {};
    } else {
      const bool crlf = content[end] == '\r' && end + 1 < content.size() && content[end + 1] == '\n';
      content.remove_prefix(end + (crlf ? 2 : 1));
    }
    if (IsBlank(line) || line.starts_with('#')) continue;
    const std::size_t tab = line.find('\t');
    // A tab at position 0 would make an empty key, so such lines are skipped like those without a
    // tab.
    if (tab == std::string_view::npos || tab == 0) continue;
    // TryParseIsoTime trims blanks, so space around the time is tolerated, but the key is taken
    // exactly up to the first tab.
    const std::optional<TovrinUtcTime> time = Contracts::TryParseIsoTime(line.substr(tab + 1));
    if (!time) continue;
    // insert_or_assign lets a later line for the same key replace an earlier one.
    entries.insert_or_assign(std::string(line.substr(0, tab)), *time);
  }
  return entries;
}

std::string FileTovrinMeshProbeRunHistory::Format(const std::map<std::string, TovrinUtcTime, std::less<>>& entries) {
  std::string content;
  for (const auto& [key, time] : entries) {
    content.append(key).append("\t").append(FormatRoundTrip(time)).append("\n");
  }
  return content;
}

std::string FileTovrinMeshProbeRunHistory::FormatRoundTrip(TovrinUtcTime time) {
  // Flooring to seconds keeps the fraction non-negative for times before 1970, which keeps the
  // hh_mm_ss fields and the seven-digit fraction in range. For example, 12:00:00.5 prints as
  // "12:00:00.5000000Z", which TryParseIsoTime reads back to the same tick.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto fraction = std::chrono::duration_cast<Contracts::TovrinTicks>(time - seconds).count();
  const auto days = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(seconds - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:07}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), clock.hours().count(),
                     clock.minutes().count(), clock.seconds().count(), fraction);
}

}  // namespace Varnel::Tovrin::Mesh

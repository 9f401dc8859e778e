/*
 * Finds the leftover temporary files of the agent's atomic writers in a directory and deletes the
 * stale ones. IsAgentTemporaryFileName drops the leading dot and tries both name forms through
 * Matches, which strips the fixed-length hex suffix and the marker to give the target name.
 * RemoveStaleTemporaryFiles then filters each entry by that target, by its lstat file type and by
 * WrittenBefore.
 */
#include "shared/base/stale_temporary_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace Varnel::Shared::Base {
namespace {

bool IsLowerHex(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// `<name><marker><digits hex digits>` after the leading dot.
bool Matches(std::string_view rest, std::string_view marker, std::size_t digits, std::string_view& target) {
  // The strict comparison leaves at least one character for the name: with ".tmp-" and 16 digits,
  // rest needs 22 characters or more.
  if (rest.size() <= marker.size() + digits) return false;
  const std::string_view suffix = rest.substr(rest.size() - digits);
  const std::string_view before = rest.substr(0, rest.size() - digits);
  if (!before.ends_with(marker) || !IsLowerHex(suffix)) return false;
  target = before.substr(0, before.size() - marker.size());
  return true;
}

// Splits started into whole seconds and a nanosecond remainder to match st_mtim's two fields. For
// example, started at 100.25 s gives 100 and 250000000, so a file stamped 100 s 100000000 ns
// counts as earlier and one stamped 100 s 250000000 ns does not.
bool WrittenBefore(const struct stat& info, std::chrono::system_clock::time_point started) {
  using namespace std::chrono;
  const auto since_epoch = started.time_since_epoch();
  const auto whole = floor<seconds>(since_epoch);
  const auto fraction = duration_cast<nanoseconds>(since_epoch - whole).count();
  if (info.st_mtim.tv_sec != whole.count()) return info.st_mtim.tv_sec < whole.count();
  return info.st_mtim.tv_nsec < fraction;
}

}  // namespace

bool IsAgentTemporaryFileName(std::string_view file_name, std::string_view& target) {
  if (!file_name.starts_with('.')) return false;
  const std::string_view rest = file_name.substr(1);
  return Matches(rest, ".tmp-", 16, target) || Matches(rest, ".enroll-", 32, target);
}

std::vector<std::filesystem::path> RemoveStaleTemporaryFiles(const std::filesystem::path& directory,
                                                             std::span<const std::string> owned_names,
                                                             std::chrono::system_clock::time_point started) {
  std::vector<std::filesystem::path> removed;
  std::error_code error;
  // A missing or unreadable directory sets error and returns an empty list instead of throwing.
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return removed;
  // Using increment with an error code avoids exceptions; a listing failure ends the sweep and
  // keeps what was removed so far.
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) break;
    const std::filesystem::path& path = entries->path();
    const std::string name = path.filename().string();
    std::string_view target;
    if (!IsAgentTemporaryFileName(name, target) || target.empty()) continue;
    if (!owned_names.empty() && std::find(owned_names.begin(), owned_names.end(), target) == owned_names.end()) {
      continue;
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link or a directory with a temporary name fails
    // S_ISREG and stays.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || !WrittenBefore(info, started)) continue;
    std::error_code remove_error;
    // A failed removal is ignored, so only paths that were actually removed are reported.
    if (std::filesystem::remove(path, remove_error)) removed.push_back(path);
  }
  return removed;
}

}  // namespace Varnel::Shared::Base

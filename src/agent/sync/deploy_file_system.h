// The file operations certificate deployment needs, with close-on-exec
// descriptors and explicit modes: bounded reads of deployed files, writing a
// temporary file that is flushed to disk, renaming it over its target and
// flushing the directory.
//
// Stateless free functions; any thread. Failures throw IoError with an
// operator sentence that names the path.
#ifndef VARNEL_AGENT_SYNC_DEPLOY_FILE_SYSTEM_H_
#define VARNEL_AGENT_SYNC_DEPLOY_FILE_SYSTEM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Agent::Sync::DeployFileSystem {

// The whole file when it exists, is a regular file and holds at most
// `max_bytes`; nothing otherwise (missing, unreadable, too large).
std::optional<std::string> TryReadFile(const std::filesystem::path& path, std::size_t max_bytes);

// The size of a regular file, or nothing when there is none.
std::optional<std::uintmax_t> TryFileSize(const std::filesystem::path& path);

// The file's modification time in whole seconds (any time a file system
// holds fits), or nothing when it does not exist.
std::optional<std::chrono::sys_seconds> TryModificationTime(const std::filesystem::path& path);

// What identifies one state of a file: device, inode, size, modification
// and change times (the change time moves with every write, rename or time
// set, and cannot be set back).
struct FileStamp {
  std::chrono::sys_seconds modified{};
  std::uint64_t identity = 0;  // a hash of all of the above
};

// The stamp of a file, or nothing when it does not exist.
std::optional<FileStamp> TryFileStamp(const std::filesystem::path& path);

// An open deploy directory (close-on-exec), so that the files of a
// certificate are checked and listed relative to it: one path lookup for
// the directory instead of one per file. Move-only; one thread at a time.
class Directory {
 public:
  // Opens `path`; IsOpen() is false when it is missing or not a directory.
  explicit Directory(const std::filesystem::path& path) noexcept;
  ~Directory();
  Directory(Directory&& other) noexcept;
  Directory& operator=(Directory&&) = delete;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  bool IsOpen() const noexcept { return fd_ >= 0; }
  // The stamp of the directory itself; it moves whenever an entry is added,
  // removed or renamed.
  std::optional<FileStamp> Stamp() const noexcept;
  // The stamp of the entry `name` (a final link is followed), or nothing
  // when it does not exist.
  std::optional<FileStamp> StampOf(const std::string& name) const noexcept;
  // The names of the entries ("." and ".." left out); empty when the
  // directory cannot be read. Reads the directory from where the last call
  // stopped: list once per opening.
  std::vector<std::string> Names() const;
  // Removes the entry `name` when it is not a directory; never throws.
  void RemoveQuietly(const std::string& name) const noexcept;

 private:
  int fd_ = -1;
};

// Sets the modification time (whole seconds) of an existing file.
void SetModificationTime(const std::filesystem::path& path, std::chrono::sys_seconds time);

// Creates `path` anew (an existing file or link of that name is removed,
// never followed) with `bytes`, mode 0600 when `owner_only` and the default mode
// otherwise, sets its modification time when given, and flushes it to disk.
void WriteNewFile(const std::filesystem::path& path, std::string_view bytes, bool owner_only,
                  std::optional<std::chrono::sys_seconds> modification_time);

// Atomically replaces `target` by `source` (same directory).
void RenameReplacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Flushes a directory's entries (after renames) to disk.
void SyncDirectory(const std::filesystem::path& directory);

// Creates `directory` with mode 0700 when it is missing (its missing
// parents get the default mode); an existing directory is left as it is.
// True when it was created now (a new directory holds nothing).
bool CreateDeployDirectory(const std::filesystem::path& directory);

// Removes a file if it exists; never throws.
void RemoveQuietly(const std::filesystem::path& path) noexcept;

}  // namespace Varnel::Agent::Sync::DeployFileSystem

#endif  // VARNEL_AGENT_SYNC_DEPLOY_FILE_SYSTEM_H_

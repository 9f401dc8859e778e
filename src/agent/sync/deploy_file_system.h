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

// Sets the modification time (whole seconds) of an existing file.
void SetModificationTime(const std::filesystem::path& path, std::chrono::sys_seconds time);

// Creates `path` anew (an existing file or link of that name is removed
// first) with `bytes`, mode 0600 when `owner_only` and the default mode
// otherwise, sets its modification time when given, and flushes it to disk.
void WriteNewFile(const std::filesystem::path& path, std::string_view bytes, bool owner_only,
                  std::optional<std::chrono::sys_seconds> modification_time);

// Atomically replaces `target` by `source` (same directory).
void RenameReplacing(const std::filesystem::path& source, const std::filesystem::path& target);

// Flushes a directory's entries (after renames) to disk.
void SyncDirectory(const std::filesystem::path& directory);

// Creates `directory` with mode 0700 when it is missing (its missing
// parents get the default mode); an existing directory is left as it is.
void CreateDeployDirectory(const std::filesystem::path& directory);

// Removes a file if it exists; never throws.
void RemoveQuietly(const std::filesystem::path& path) noexcept;

}  // namespace Varnel::Agent::Sync::DeployFileSystem

#endif  // VARNEL_AGENT_SYNC_DEPLOY_FILE_SYSTEM_H_

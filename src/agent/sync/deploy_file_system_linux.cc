/*
 * Implements the deploy file operations on Linux with direct system calls, and hands temporary
 * files, renames and directory flushes to the shared base helpers. StampFrom is the one place a
 * stat result becomes a FileStamp, so stamps taken by path, by directory descriptor or by entry
 * name agree for the same file state. Writers and creators turn failures into IoError through
 * ThrowIo, with the path and the system's error text in the message. The Try queries and the
 * Directory members report failure as an empty optional, an empty list or silence instead.
 */
#include "agent/sync/deploy_file_system.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "shared/base/atomic_file_writer.h"
#include "shared/base/bounded_file_reader.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync::DeployFileSystem {
namespace {

using Shared::Diagnostics::IoError;

// Callers pass errno straight after the failing call, before anything else can change it; the
// message is the action, the path, the strerror text and a full stop.
[[noreturn]] void ThrowIo(std::string_view what, const std::filesystem::path& path, int error_number) {
  throw IoError(std::string(what) + " " + path.string() + ": " + std::strerror(error_number) + ".");
}

}  // namespace

// Limits, links and non-regular files are handled entirely by the shared bounded reader.
std::optional<std::string> TryReadFile(const std::filesystem::path& path, std::size_t max_bytes) {
  return Shared::Base::TryReadFileBounded(path, max_bytes);
}

std::optional<std::uintmax_t> TryFileSize(const std::filesystem::path& path) {
  struct stat info {};
  // stat follows a final link, so a link to a regular file gives the target's size; any stat
  // failure (missing, no permission) or a directory or device gives nothing.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

std::optional<std::chrono::sys_seconds> TryModificationTime(const std::filesystem::path& path) {
  struct stat info {};
  // Any stat failure gives nothing, not only a missing file; unlike TryFileSize, a directory also
  // gets a time.
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Whole seconds only: in nanoseconds a time after 2262 (a server's
  // Last-Modified of 9999, say) would overflow.
  return std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec));
}

namespace {

FileStamp StampFrom(const struct stat& info) {
  FileStamp stamp;
  stamp.modified = std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec));
  // FNV-1a over the fields.
  std::uint64_t hash = 14695981039346656037ull;
  // Each field is widened to 64 bits and fed byte by byte, lowest first, so equal stat values
  // always give an equal identity. The nanosecond parts make a rewrite within the same second
  // still change it, and the mode is hashed as well. Changing the list or its order changes every
  // identity computed.
  for (std::uint64_t field :
       {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
        static_cast<std::uint64_t>(info.st_size), static_cast<std::uint64_t>(info.st_mtim.tv_sec),
        static_cast<std::uint64_t>(info.st_mtim.tv_nsec), static_cast<std::uint64_t>(info.st_ctim.tv_sec),
        static_cast<std::uint64_t>(info.st_ctim.tv_nsec), static_cast<std::uint64_t>(info.st_mode)}) {
    for (int i = 0; i < 8; ++i) {
      hash ^= (field >> (8 * i)) & 0xff;
      hash *= 1099511628211ull;
    }
  }
  // A hash, so two different states can in principle share one identity; `modified` keeps only
  // whole seconds.
  stamp.identity = hash;
  return stamp;
}

}  // namespace

std::optional<FileStamp> TryFileStamp(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return StampFrom(info);
}

// O_DIRECTORY makes the open fail on a non-directory; every failure leaves fd_ at -1.
Directory::Directory(const std::filesystem::path& path) noexcept
    : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Directory::~Directory() {
  if (fd_ >= 0) ::close(fd_);
}

// The moved-from object gets -1, so only one destructor closes the descriptor.
Directory::Directory(Directory&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

std::optional<FileStamp> Directory::Stamp() const noexcept {
  struct stat info {};
  if (fd_ < 0 || ::fstat(fd_, &info) != 0) return std::nullopt;
  return StampFrom(info);
}

std::optional<FileStamp> Directory::StampOf(const std::string& name) const noexcept {
  struct stat info {};
  // Flags 0 follow a final link; `name` is resolved against the open directory unless it is
  // absolute.
  if (fd_ < 0 || ::fstatat(fd_, name.c_str(), &info, 0) != 0) return std::nullopt;
  return StampFrom(info);
}

std::vector<std::string> Directory::Names() const {
  std::vector<std::string> names;
  if (fd_ < 0) return names;
  // getdents64 packs as many records as fit into the buffer per call; the loop ends at 0 (end) or
  // -1 (error), so an error partway returns the names gathered so far.
  alignas(8) char buffer[16 * 1024];
  for (;;) {
    const ssize_t read = ::getdents64(fd_, buffer, sizeof buffer);
    if (read <= 0) break;
    for (ssize_t at = 0; at < read;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      const std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
      // d_reclen includes padding, so it, not the name length, steps to the next record.
      at += entry->d_reclen;
    }
  }
  return names;
}

void Directory::RemoveQuietly(const std::string& name) const noexcept {
  // Flags 0 make unlinkat refuse a directory; the result is ignored.
  if (fd_ >= 0) ::unlinkat(fd_, name.c_str(), 0);
}

void SetModificationTime(const std::filesystem::path& path, std::chrono::sys_seconds time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is; with AT_SYMLINK_NOFOLLOW a link's own time is set,
  // not its target's.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(time.time_since_epoch().count());
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) ThrowIo("Could not set the modification time of", path, errno);
}

void WriteNewFile(const std::filesystem::path& path, std::string_view bytes, bool owner_only,
                  std::optional<std::chrono::sys_seconds> modification_time) {
  // The umask applies to the default mode.
  auto create = [&] {
    // Under owner_only the mode is exactly 0600; otherwise umask 022, say, turns 0666 into 0644.
    return owner_only ? Shared::Base::TemporaryFile::Create(path, 0600)
                      : Shared::Base::TemporaryFile::Create(path, 0666, Shared::Base::FileModePolicy::kUmaskApplies);
  };
  // Created exclusively at once in the common case; whatever holds the name
  // (a leftover, a link) is removed first only when that fails.
  std::optional<Shared::Base::TemporaryFile> created;
  try {
    created.emplace(create());
  } catch (const IoError&) {
    // Any IoError from the first attempt leads here; unlink removes a link itself, never its
    // target, and a name already gone (ENOENT) is not an error. A second failure reaches the
    // caller.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowIo("Could not remove", path, errno);
    created.emplace(create());
  }
  Shared::Base::TemporaryFile& file = *created;
  file.Write(bytes);
  // Set through the descriptor after Write, so the write does not move the time again and no path
  // lookup can reach a different file.
  if (modification_time) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modification_time->time_since_epoch().count());
    times[1].tv_nsec = 0;
    if (::futimens(file.Descriptor(), times) != 0) ThrowIo("Could not set the modification time of", path, errno);
  }
  file.Finish();
  // Keep comes last, once the data, the time and Finish have succeeded; a throw before it leaves
  // `created` to be destroyed without Keep.
  file.Keep();
}

void RenameReplacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  Shared::Base::RenameReplacing(source, target);
}

void SyncDirectory(const std::filesystem::path& directory) { Shared::Base::SyncDirectory(directory); }

bool CreateDeployDirectory(const std::filesystem::path& directory) {
  // Made at once in the common case; its parents only when they are missing.
  if (::mkdir(directory.c_str(), 0700) == 0) return true;
  // errno is saved at once because the calls below can change it.
  int saved = errno;
  std::error_code error;
  // ENOENT means a parent is missing: the parents are built and the mkdir is tried once more.
  if (saved == ENOENT && !directory.parent_path().empty()) {
    std::filesystem::path parent = directory.parent_path();
    std::filesystem::create_directories(parent, error);
    if (error) ThrowIo("Could not create the directory", parent, error.value());
    if (::mkdir(directory.c_str(), 0700) == 0) return true;
    saved = errno;
  }
  // is_directory follows links, so a link to a directory counts as already there; EEXIST on
  // anything else is reported as ENOTDIR, and any other error with its own code.
  if (saved == EEXIST && std::filesystem::is_directory(directory, error)) return false;
  ThrowIo("Could not create the directory", directory, saved == EEXIST ? ENOTDIR : saved);
}

// Failures are ignored; unlink never removes a directory.
void RemoveQuietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace Varnel::Agent::Sync::DeployFileSystem

#include "agent/sync/deploy_file_system.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync::DeployFileSystem {
namespace {

using Shared::Diagnostics::IoError;

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

[[noreturn]] void ThrowIo(std::string_view what, const std::filesystem::path& path, int error_number) {
  throw IoError(std::string(what) + " " + path.string() + ": " + std::strerror(error_number) + ".");
}

}  // namespace

std::optional<std::string> TryReadFile(const std::filesystem::path& path, std::size_t max_bytes) {
  FdCloser fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(info.st_size) > max_bytes) return std::nullopt;
  std::string content;
  content.resize(static_cast<std::size_t>(info.st_size));
  std::size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;  // the file shrank meanwhile
    done += static_cast<std::size_t>(n);
  }
  content.resize(done);
  // A file that grew meanwhile: read the rest up to the limit.
  char extra[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), extra, sizeof extra);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return std::nullopt;
    content.append(extra, static_cast<std::size_t>(n));
  }
  return content;
}

std::optional<std::uintmax_t> TryFileSize(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return static_cast<std::uintmax_t>(info.st_size);
}

std::optional<std::chrono::sys_seconds> TryModificationTime(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  // Whole seconds only: in nanoseconds a time after 2262 (a server's
  // Last-Modified of 9999, say) would overflow.
  return std::chrono::sys_seconds(std::chrono::seconds(info.st_mtim.tv_sec));
}

void SetModificationTime(const std::filesystem::path& path, std::chrono::sys_seconds time) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(time.time_since_epoch().count());
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) ThrowIo("Could not set the modification time of", path, errno);
}

void WriteNewFile(const std::filesystem::path& path, std::string_view bytes, bool owner_only,
                  std::optional<std::chrono::sys_seconds> modification_time) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) ThrowIo("Could not remove", path, errno);
  mode_t mode = owner_only ? 0600 : 0666;  // the umask applies to the default mode
  FdCloser fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, mode));
  if (fd.get() < 0) ThrowIo("Could not create", path, errno);
  if (owner_only && ::fchmod(fd.get(), 0600) != 0) ThrowIo("Could not restrict the mode of", path, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowIo("Could not write", path, errno);
    done += static_cast<std::size_t>(n);
  }
  if (modification_time) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(modification_time->time_since_epoch().count());
    times[1].tv_nsec = 0;
    if (::futimens(fd.get(), times) != 0) ThrowIo("Could not set the modification time of", path, errno);
  }
  if (::fsync(fd.get()) != 0) ThrowIo("Could not flush", path, errno);
  if (::close(fd.Release()) != 0) ThrowIo("Could not close", path, errno);
}

void RenameReplacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) ThrowIo("Could not move a new file over", target, errno);
}

void SyncDirectory(const std::filesystem::path& directory) {
  FdCloser fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) ThrowIo("Could not open the directory", directory, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL) ThrowIo("Could not flush the directory", directory, errno);
}

void CreateDeployDirectory(const std::filesystem::path& directory) {
  std::error_code error;
  if (std::filesystem::is_directory(directory, error)) return;
  std::filesystem::path parent = directory.parent_path();
  if (!parent.empty()) {
    std::filesystem::create_directories(parent, error);
    if (error) ThrowIo("Could not create the directory", parent, error.value());
  }
  if (::mkdir(directory.c_str(), 0700) != 0) {
    int saved = errno;
    if (saved != EEXIST || !std::filesystem::is_directory(directory, error)) {
      ThrowIo("Could not create the directory", directory, saved == EEXIST ? ENOTDIR : saved);
    }
  }
}

void RemoveQuietly(const std::filesystem::path& path) noexcept { ::unlink(path.c_str()); }

}  // namespace Varnel::Agent::Sync::DeployFileSystem

#include "shared/configuration/atomic_file_replacer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Configuration {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int error_number) {
  throw Diagnostics::IoError("Could not " + what + " " + path + ": " + std::strerror(error_number) + ".");
}

// Closes the descriptor and removes the temporary file unless released.
class TempFileGuard {
 public:
  TempFileGuard(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~TempFileGuard() {
    CloseFd();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;

  int Fd() const { return fd_; }
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }
  void Release() { path_.clear(); }

 private:
  void CloseFd() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
  std::string path_;
};

void SyncDirectory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) Fail("open directory", directory, errno);
  const int result = ::fsync(fd);
  const int error_number = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; that is no reason to fail.
  if (result != 0 && error_number != EINVAL && error_number != EROFS) Fail("flush directory", directory, error_number);
}

}  // namespace

AtomicFileReplacer::AtomicFileReplacer()
    : rename_([](const std::string& from, const std::string& to) {
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      }) {}

AtomicFileReplacer::AtomicFileReplacer(RenameFunction rename) : rename_(std::move(rename)) {}

void AtomicFileReplacer::Replace(const std::string& path, const std::string& temp_name,
                                 std::string_view content) const {
  const std::string directory = std::filesystem::path(path).parent_path().string();
  const std::string temp_path = (std::filesystem::path(directory) / temp_name).string();

  struct stat old_info {};
  const bool had_file = ::stat(path.c_str(), &old_info) == 0 && S_ISREG(old_info.st_mode);

  // A new file gets the usual mode of a file the agent creates; an existing
  // one keeps its own, applied below before any content is written.
  const mode_t create_mode = had_file ? S_IRUSR | S_IWUSR : 0666;
  const int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, create_mode);
  if (fd < 0) Fail("create temporary file", temp_path, errno);
  TempFileGuard guard(fd, temp_path);

  if (had_file) {
    struct stat temp_info {};
    if (::fstat(fd, &temp_info) != 0) Fail("inspect temporary file", temp_path, errno);
    if ((temp_info.st_uid != old_info.st_uid || temp_info.st_gid != old_info.st_gid) &&
        ::fchown(fd, old_info.st_uid, old_info.st_gid) != 0 && errno != EPERM) {
      Fail("set the owner of", temp_path, errno);
    }
    if (::fchmod(fd, old_info.st_mode & 07777) != 0) Fail("set the mode of", temp_path, errno);
  }

  size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("write", temp_path, errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) Fail("flush", temp_path, errno);
  if (guard.Close() != 0) Fail("close", temp_path, errno);
  SyncDirectory(directory);

  if (const int error_number = rename_(temp_path, path); error_number != 0) {
    Fail("replace", path, error_number);
  }
  guard.Release();
  // The new content is in place; a failed flush of the directory now would
  // only misreport a completed replacement, so it is not raised.
  try {
    SyncDirectory(directory);
  } catch (const Diagnostics::IoError&) {
  }
}

}  // namespace Varnel::Shared::Configuration

/*
 * Carries out the replacement described in the header with POSIX calls. CreateBeside picks a
 * random hidden name next to the target, and Create opens it exclusively. Write loops until every
 * byte is stored, and CommitTo flushes, closes, renames and then flushes the directory. A
 * TemporaryFile owns its path and descriptor until CommitTo or Keep clears the path. Until then
 * Reset, run by the destructor and by move assignment, closes the descriptor and unlinks the file,
 * which is how a throw anywhere in WriteFileAtomically leaves no temporary file behind.
 */
#include "shared/base/atomic_file_writer.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "shared/base/hex_text.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Base {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void ThrowIo(std::string_view what, const fs::path& path, int error_number) {
  throw Diagnostics::IoError(std::string(what) + " " + path.string() + ": " + std::strerror(error_number) + ".");
}

std::string RandomSuffix() {
  // Eight random bytes give a 16-character hex suffix. getrandom may return fewer bytes than asked
  // or be interrupted, so the loop continues until all eight are filled.
  std::array<std::uint8_t, 8> random{};
  std::size_t done = 0;
  while (done < random.size()) {
    const ssize_t n = ::getrandom(random.data() + done, random.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Diagnostics::IoError("The random generator could not produce a temporary file name.");
    }
    done += static_cast<std::size_t>(n);
  }
  return ToLowerHex(random);
}

}  // namespace

fs::path DirectoryOf(const fs::path& path) {
  fs::path directory = path.parent_path();
  return directory.empty() ? fs::path(".") : directory;
}

TemporaryFile TemporaryFile::Create(const fs::path& path, unsigned mode, FileModePolicy policy) {
  // Only the permission, set-id and sticky bits are kept. open reduces them by the umask, so under
  // kExact they are set again with fchmod.
  const auto bits = static_cast<mode_t>(mode & 07777);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, bits);
  if (fd < 0) ThrowIo("Could not create", path, errno);
  // The file is owned before fchmod, so a failing fchmod throws while the destructor closes and
  // removes the new file.
  TemporaryFile file(path, fd);
  if (policy == FileModePolicy::kExact && ::fchmod(fd, bits) != 0) ThrowIo("Could not set the mode of", path, errno);
  return file;
}

TemporaryFile TemporaryFile::CreateBeside(const fs::path& target, unsigned mode, FileModePolicy policy) {
  if (target.filename().empty()) throw Diagnostics::ArgumentError("A file path is required, not " + target.string() + ".");
  std::string name(".");
  name.append(target.filename().string()).append(".tmp-").append(RandomSuffix());
  return Create(DirectoryOf(target) / name, mode, policy);
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : path_(std::exchange(other.path_, fs::path())), fd_(std::exchange(other.fd_, -1)) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    Reset();
    path_ = std::exchange(other.path_, fs::path());
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { Reset(); }

void TemporaryFile::Reset() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // path_ is empty after CommitTo or Keep, so a committed or kept file is not unlinked here.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void TemporaryFile::Write(std::string_view bytes) {
  if (fd_ < 0) throw Diagnostics::InvalidStateError("The file " + path_.string() + " is already closed.");
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowIo("Could not write", path_, errno);
    }
    // write may store fewer bytes than asked, so the loop advances by what was written and tries
    // again with the rest.
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void TemporaryFile::Write(std::span<const std::uint8_t> bytes) {
  Write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void TemporaryFile::Finish() {
  if (fd_ < 0) return;
  if (::fsync(fd_) != 0) ThrowIo("Could not flush", path_, errno);
  // fd_ is cleared before close, so a failing close leaves no descriptor for Reset to close a
  // second time.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) ThrowIo("Could not close", path_, errno);
}

void TemporaryFile::CommitTo(const fs::path& target) {
  Finish();
  RenameReplacing(path_, target);
  // Cleared straight after the rename so that Reset never unlinks that name again. If the rename
  // throws, path_ is still set and the temporary file is removed.
  path_.clear();
  try {
    SyncDirectory(DirectoryOf(target));
  } catch (const Diagnostics::IoError&) {
    // The new content is in place; a failed flush would only misreport it.
  }
}

void TemporaryFile::Keep() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
}

void WriteFileAtomically(const fs::path& path, std::string_view bytes, unsigned mode, FileModePolicy policy) {
  TemporaryFile file = TemporaryFile::CreateBeside(path, mode, policy);
  file.Write(bytes);
  file.CommitTo(path);
}

void WriteFileAtomically(const fs::path& path, std::span<const std::uint8_t> bytes, unsigned mode,
                         FileModePolicy policy) {
  WriteFileAtomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), mode, policy);
}

void RenameReplacing(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowIo("Could not replace", to, errno);
}

void SyncDirectory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ThrowIo("Could not open the directory", directory, errno);
  const int result = ::fsync(fd);
  // errno is saved before close, which could overwrite it.
  const int error_number = errno;
  ::close(fd);
  if (result != 0 && error_number != EINVAL && error_number != EROFS) {
    ThrowIo("Could not flush the directory", directory, error_number);
  }
}

}  // namespace Varnel::Shared::Base

#include "shared/keys/key_file_writer.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/diagnostics/errors.h"
#include "shared/keys/key_text.h"

namespace Varnel::Shared::Keys {
namespace {

namespace fs = std::filesystem;
using Diagnostics::IoError;

constexpr std::size_t kMaximumReadSize = 16 * 1024 * 1024;

[[noreturn]] void ThrowIo(std::string_view what, const fs::path& path, int error_number) {
  throw IoError(std::string(what) + " " + path.string() + ": " + std::strerror(error_number) + ".");
}

std::string RandomSuffix() {
  unsigned char random[8];
  if (RAND_bytes(random, sizeof random) != 1) {
    throw IoError("The random generator could not produce a temporary file name.");
  }
  return KeyText::ToLowerHex(random);
}

fs::path DirectoryOf(const fs::path& path) {
  fs::path directory = path.parent_path();
  return directory.empty() ? fs::path(".") : directory;
}

void SyncDirectory(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;  // Best effort: the rename itself has happened.
  ::fsync(fd);
  ::close(fd);
}

void WriteAll(int fd, const std::uint8_t* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowIo("Could not write", path, errno);
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void KeyFileWriter::CreatePrivateDirectories(const fs::path& directory) {
  if (directory.empty()) return;
  fs::path current;
  for (const auto& part : directory) {
    current /= part;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    if (errno == EEXIST) {
      struct stat st {};
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw IoError("Could not create the directory " + current.string() + ": a file of that name exists.");
    }
    ThrowIo("Could not create the directory", current, errno);
  }
}

void KeyFileWriter::WriteAtomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
  if (path.filename().empty()) throw Diagnostics::ArgumentError("Path is required.");
  const fs::path directory = DirectoryOf(path);
  CreatePrivateDirectories(directory);
  std::string temporary_name(".");
  temporary_name.append(path.filename().string()).append(".tmp-").append(RandomSuffix());
  const fs::path temporary = directory / temporary_name;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) ThrowIo("Could not create", temporary, errno);
  try {
    if (::fchmod(fd, 0600) != 0) ThrowIo("Could not set the mode of", temporary, errno);
    WriteAll(fd, bytes.data(), bytes.size(), temporary);
    if (::fsync(fd) != 0) ThrowIo("Could not flush", temporary, errno);
    int fd_to_close = fd;
    fd = -1;
    if (::close(fd_to_close) != 0) ThrowIo("Could not close", temporary, errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) ThrowIo("Could not replace", path, errno);
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw;
  }
  SyncDirectory(directory);
}

void KeyFileWriter::WriteAtomically(const fs::path& path, std::string_view text) {
  WriteAtomically(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void KeyFileWriter::Replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) ThrowIo("Could not replace", to, errno);
  SyncDirectory(DirectoryOf(to));
}

std::vector<std::uint8_t> KeyFileWriter::ReadAll(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) ThrowIo("Could not open", path, errno);
  std::vector<std::uint8_t> bytes;
  try {
    std::uint8_t buffer[8192];
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got < 0) {
        if (errno == EINTR) continue;
        ThrowIo("Could not read", path, errno);
      }
      if (got == 0) break;
      if (bytes.size() + static_cast<std::size_t>(got) > kMaximumReadSize) {
        throw IoError("The file " + path.string() + " is too large for a key file.");
      }
      bytes.insert(bytes.end(), buffer, buffer + got);
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return bytes;
}

}  // namespace Varnel::Shared::Keys

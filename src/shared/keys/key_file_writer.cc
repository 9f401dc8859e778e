/*
 * Implements KeyFileWriter on the shared atomic-write helpers. Each write checks that the path
 * names a file, then builds any missing parent directories one component at a time with mode 0700.
 * It then hands the bytes to Base::WriteFileAtomically with mode 0600.
 */
#include "shared/keys/key_file_writer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "shared/base/atomic_file_writer.h"
#include "shared/base/bounded_file_reader.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Keys {
namespace {

namespace fs = std::filesystem;
using Diagnostics::IoError;

// Key files are small; this keeps a wrong path from filling memory.
constexpr std::size_t kMaximumReadSize = 16 * 1024 * 1024;
constexpr unsigned kKeyFileMode = 0600;

}  // namespace

void KeyFileWriter::CreatePrivateDirectories(const fs::path& directory) {
  if (directory.empty()) return;
  fs::path current;
  // For /a/b the loop tries /, /a and /a/b, skipping the root. EEXIST is accepted only when stat
  // shows a directory, and an existing directory keeps its own mode.
  for (const auto& part : directory) {
    current /= part;
    if (current == current.root_path()) continue;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    if (errno == EEXIST) {
      struct stat st {};
      if (::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      throw IoError("Could not create the directory " + current.string() + ": a file of that name exists.");
    }
    throw IoError("Could not create the directory " + current.string() + ": " + std::strerror(errno) + ".");
  }
}

void KeyFileWriter::WriteAtomically(const fs::path& path, std::span<const std::uint8_t> bytes) {
  // An empty file name, as in "" or a path ending in a separator, is rejected before any directory
  // is made.
  if (path.filename().empty()) throw Diagnostics::ArgumentError("Path is required.");
  CreatePrivateDirectories(Base::DirectoryOf(path));
  Base::WriteFileAtomically(path, bytes, kKeyFileMode);
}

void KeyFileWriter::WriteAtomically(const fs::path& path, std::string_view text) {
  if (path.filename().empty()) throw Diagnostics::ArgumentError("Path is required.");
  CreatePrivateDirectories(Base::DirectoryOf(path));
  Base::WriteFileAtomically(path, text, kKeyFileMode);
}

void KeyFileWriter::Replace(const fs::path& from, const fs::path& to) {
  Base::RenameReplacing(from, to);
  try {
    Base::SyncDirectory(Base::DirectoryOf(to));
  } catch (const IoError&) {
    // Best effort: the rename itself has happened.
  }
}

std::vector<std::uint8_t> KeyFileWriter::ReadAll(const fs::path& path) {
  return Base::ReadFileBytesBounded(path, kMaximumReadSize);
}

}  // namespace Varnel::Shared::Keys

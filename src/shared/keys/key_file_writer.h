// Writes files that hold key material or point to it: sealed blobs, key
// references, sidecars. The bytes go to a new temporary file in the target's
// directory (mode 0600, O_CLOEXEC), are flushed to disk and renamed over the
// target, and the directory is flushed; missing directories are created with
// mode 0700. A crash leaves either the old file or the new one, never half a
// file or a readable key. A failure removes the temporary file and throws
// IoError naming the path. Stateless; any thread.
#ifndef VARNEL_SHARED_KEYS_KEY_FILE_WRITER_H_
#define VARNEL_SHARED_KEYS_KEY_FILE_WRITER_H_

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

namespace Varnel::Shared::Keys {

class KeyFileWriter {
 public:
  static void WriteAtomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
  static void WriteAtomically(const std::filesystem::path& path, std::string_view text);

  // Creates `directory` and its missing ancestors with mode 0700 (existing
  // directories are left as they are).
  static void CreatePrivateDirectories(const std::filesystem::path& directory);

  // Renames `from` over `to` (same file system) and flushes the directory.
  static void Replace(const std::filesystem::path& from, const std::filesystem::path& to);

  // Reads a whole file (bounded to 16 MiB; key files are small).
  static std::vector<std::uint8_t> ReadAll(const std::filesystem::path& path);
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_KEY_FILE_WRITER_H_

// Replaces a file through a temporary file in the same directory and a
// rename, so readers see either the old or the new content, never a mix.
//
// The temporary file takes the old file's mode and owner, is flushed before
// the rename, and the directory is flushed after it. When any step fails the
// temporary file is removed, the original stays untouched and the failure
// propagates as IoError. The rename step is a seam so tests can make it fail.
// Stateless apart from the seam; any thread.
#ifndef VARNEL_SHARED_CONFIGURATION_ATOMIC_FILE_REPLACER_H_
#define VARNEL_SHARED_CONFIGURATION_ATOMIC_FILE_REPLACER_H_

#include <functional>
#include <string>
#include <string_view>

namespace Varnel::Shared::Configuration {

class AtomicFileReplacer {
 public:
  // Renames `from` over `to`; returns 0 or an errno value.
  using RenameFunction = std::function<int(const std::string& from, const std::string& to)>;

  AtomicFileReplacer();
  explicit AtomicFileReplacer(RenameFunction rename);

  // Writes `content` to `temp_name` in the directory of `path` (which must
  // exist) and renames it over `path`.
  void Replace(const std::string& path, const std::string& temp_name, std::string_view content) const;

 private:
  RenameFunction rename_;
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_ATOMIC_FILE_REPLACER_H_

#include "shared/configuration/atomic_file_replacer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "shared/base/atomic_file_writer.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Configuration {

AtomicFileReplacer::AtomicFileReplacer()
    : rename_([](const std::string& from, const std::string& to) {
        return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      }) {}

AtomicFileReplacer::AtomicFileReplacer(RenameFunction rename) : rename_(std::move(rename)) {}

void AtomicFileReplacer::Replace(const std::string& path, const std::string& temp_name,
                                 std::string_view content) const {
  const std::filesystem::path directory = Base::DirectoryOf(path);
  const std::filesystem::path temp_path = directory / temp_name;

  struct stat old_info {};
  const bool had_file = ::stat(path.c_str(), &old_info) == 0 && S_ISREG(old_info.st_mode);

  // A new file gets the usual mode of a file the agent creates; an existing
  // one keeps its own owner and mode, applied before any content is written.
  Base::TemporaryFile file =
      had_file ? Base::TemporaryFile::Create(temp_path, old_info.st_mode & 07777)
               : Base::TemporaryFile::Create(temp_path, 0666, Base::FileModePolicy::kUmaskApplies);
  if (had_file) {
    struct stat temp_info {};
    if (::fstat(file.Descriptor(), &temp_info) != 0 ||
        ((temp_info.st_uid != old_info.st_uid || temp_info.st_gid != old_info.st_gid) &&
         ::fchown(file.Descriptor(), old_info.st_uid, old_info.st_gid) != 0 && errno != EPERM)) {
      throw Diagnostics::IoError("Could not set the owner of " + temp_path.string() + ": " + std::strerror(errno) +
                                 ".");
    }
  }
  file.Write(content);
  file.Finish();
  Base::SyncDirectory(directory);

  if (const int error_number = rename_(temp_path.string(), path); error_number != 0) {
    throw Diagnostics::IoError("Could not replace " + path + ": " + std::strerror(error_number) + ".");
  }
  file.Keep();
  // The new content is in place; a failed flush of the directory now would
  // only misreport a completed replacement, so it is not raised.
  try {
    Base::SyncDirectory(directory);
  } catch (const Diagnostics::IoError&) {
  }
}

}  // namespace Varnel::Shared::Configuration

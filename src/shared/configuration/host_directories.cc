/*
 * Supplies the real home and executable directories for resolving configured paths, through one
 * process-wide instance.
 */
#include "shared/configuration/host_directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace Varnel::Shared::Configuration {
namespace {

class ProcessDirectories final : public IHostDirectories {
 public:
  std::string HomeDirectory() const override {
    // A non-empty HOME wins. Otherwise the password database entry for the real user id is used,
    // and an empty string results when neither gives a directory.
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
    // sysconf returns -1 when it sets no limit, hence the fallback buffer size.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buffer(static_cast<size_t>(size));
    struct passwd entry {};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr) {
      return result->pw_dir;
    }
    return std::string();
  }

  std::string ExecutableDirectory() const override {
    std::error_code error;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // If /proc/self/exe cannot be read, the working directory is used; if that also fails, the
    // error_code overload yields an empty path.
    if (error) return std::filesystem::current_path(error).string();
    return exe.parent_path().string();
  }
};

}  // namespace

const IHostDirectories& ProcessHostDirectories() {
  // The function-local static is initialised once, even when first calls run concurrently.
  static const ProcessDirectories instance;
  return instance;
}

}  // namespace Varnel::Shared::Configuration

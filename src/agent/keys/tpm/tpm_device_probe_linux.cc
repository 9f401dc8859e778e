#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/keys/tpm/tpm_device_probe.h"

namespace Varnel::Agent::Tpm {
namespace {

// A path counts as a device candidate when it names something that is not a
// directory (a character device in production, a plain file or socket in tests).
bool DeviceExists(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

TpmDeviceAccessKind TpmDeviceProbe::ProbeTpmDeviceAccess() const {
  for (const std::string& path : device_paths_) {
    if (!DeviceExists(path)) continue;
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      // Removed between the check and the open: no device after all.
      return errno == ENOENT ? TpmDeviceAccessKind::Missing : TpmDeviceAccessKind::AccessDenied;
    }
    ::close(fd);
    return TpmDeviceAccessKind::Available;
  }
  return TpmDeviceAccessKind::Missing;
}

}  // namespace Varnel::Agent::Tpm

#include "agent/keys/tpm/tpm_device_probe.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "testing/support/temp_dir.h"

namespace Varnel::Agent::Tpm {
namespace {

using Varnel::Testing::TempDir;

// A path that exists but cannot be opened for reading and writing: a bound
// Unix socket (open(2) gives ENXIO, even for root).
class BoundSocket {
 public:
  explicit BoundSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~BoundSocket() { ::close(fd_); }

 private:
  int fd_;
};

TEST(TpmDeviceProbeTest, ProbesFirstExistingDeviceOnly) {
  TempDir dir;
  const std::string resource_manager = (dir / "tpmrm0").string();
  const std::string device = (dir / "tpm0").string();
  TpmDeviceProbe probe({resource_manager, device});

  EXPECT_EQ(probe.ProbeTpmDeviceAccess(), TpmDeviceAccessKind::Missing);
  EXPECT_EQ(probe.DescribeTpmDeviceAccessFailure(), kTpmDeviceMissingSentence);

  Varnel::Testing::WriteFile(device, "");
  EXPECT_EQ(probe.ProbeTpmDeviceAccess(), TpmDeviceAccessKind::Available);

  // The resource manager exists but cannot be opened: the plain device is
  // not tried.
  BoundSocket socket(resource_manager);
  EXPECT_EQ(probe.ProbeTpmDeviceAccess(), TpmDeviceAccessKind::AccessDenied);
  EXPECT_EQ(probe.DescribeTpmDeviceAccessFailure(), kTpmDeviceAccessDeniedSentence);
}

TEST(TpmDeviceProbeTest, DirectoryIsNoDevice) {
  TempDir dir;
  TpmDeviceProbe probe({dir.Path().string()});
  EXPECT_EQ(probe.ProbeTpmDeviceAccess(), TpmDeviceAccessKind::Missing);
}

}  // namespace
}  // namespace Varnel::Agent::Tpm

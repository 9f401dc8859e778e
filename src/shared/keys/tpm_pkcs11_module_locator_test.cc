/*
 * Checks the install hint against several os-release contents and checks module path resolution.
 * Each hint case rewrites one temporary os-release file and reads it back through
 * DescribeInstallHint.
 */
#include "shared/keys/tpm_pkcs11_module_locator.h"

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace Varnel::Shared::Keys {
namespace {

TEST(TpmPkcs11ModuleLocatorTest, InstallHintFollowsOsRelease) {
  Varnel::Testing::TempDir dir;
  const std::string path = (dir / "os-release").string();
  constexpr char kDebian[] = "Install libtpm2-pkcs11-1 (Debian bookworm or newer)";
  constexpr char kUbuntu[] = "Install libtpm2-pkcs11-1 (Ubuntu 22.04 or newer)";
  constexpr char kGeneric[] = "Install libtpm2-pkcs11-1 (Debian bookworm+, Ubuntu 22.04+)";
  // Cases cover a mixed-case ID, a codename with no version, an upper-case codename, the
  // 22.03/22.04 boundary, a quoted ID of another distribution and a file with no ID. Each maps to
  // one of the three fixed sentences.
  const std::pair<const char*, const char*> cases[] = {
      {"ID=debian\nVERSION_ID=\"12\"\n", kDebian},
      {"ID=Debian\nVERSION_ID=\"13.1\"\n", kDebian},
      {"ID=debian\nVERSION_CODENAME=\"trixie\"\n", kDebian},
      {"ID=debian\nVERSION_CODENAME=SID\n", kDebian},
      {"ID=debian\nVERSION_ID=\"11\"\nVERSION_CODENAME=bullseye\n", kGeneric},
      {"ID=ubuntu\nVERSION_ID=\"22.04\"\n", kUbuntu},
      {"ID=ubuntu\nVERSION_ID=\"24.10\"\n", kUbuntu},
      {"ID=ubuntu\nVERSION_ID=\"22.03\"\n", kGeneric},
      {"ID=ubuntu\nVERSION_ID=\"20.04\"\n", kGeneric},
      {"ID=\"fedora\"\nVERSION_ID=40\n", kGeneric},
      {"VERSION_ID=12\n", kGeneric},
  };
  for (const auto& [content, hint] : cases) {
    Varnel::Testing::WriteFile(path, content);
    EXPECT_EQ(TpmPkcs11ModuleLocator::DescribeInstallHint(path), hint) << content;
  }
  // A path that does not exist gives the generic hint rather than an error.
  EXPECT_EQ(TpmPkcs11ModuleLocator::DescribeInstallHint((dir / "missing").string()), kGeneric);
  Varnel::Testing::WriteFile(path, "ID=debian\nVERSION_ID=12\n");
  EXPECT_EQ(TpmPkcs11ModuleLocator::FormatModuleNotFoundMessage("/x/m.so", path),
            "TPM PKCS#11 module not found at /x/m.so. Install libtpm2-pkcs11-1 (Debian bookworm or newer) or set "
            "TpmPkcs11Module.");
}

TEST(TpmPkcs11ModuleLocatorTest, ConfiguredModuleElseFirstCandidate) {
  Configuration::ClientConfig config;
  config.TpmPkcs11Module = "  /opt/module.so ";
  EXPECT_EQ(TpmPkcs11ModuleLocator::ResolveModulePath(config), "/opt/module.so");
  // Whitespace alone counts as unset, so resolution falls through to the candidate list.
  config.TpmPkcs11Module = " ";
  const auto candidates = TpmPkcs11ModuleLocator::CandidatePaths();
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0], "/usr/lib/" + TpmPkcs11ModuleLocator::LinuxMultiarchLibDir() + "/pkcs11/libtpm2_pkcs11.so");
  EXPECT_EQ(candidates[3], "/usr/lib/libtpm2_pkcs11.so");
  const std::string resolved = TpmPkcs11ModuleLocator::ResolveModulePath(config);
  // Which candidate comes back depends on what the test host has installed, so the test only
  // requires it to be one of the four. With none installed it is the first.
  EXPECT_NE(std::find(candidates.begin(), candidates.end(), resolved), candidates.end());
}

}  // namespace
}  // namespace Varnel::Shared::Keys

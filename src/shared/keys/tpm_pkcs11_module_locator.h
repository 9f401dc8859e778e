// Finds the tpm2-pkcs11 module file and words the "module not found"
// sentence with an install hint for the host's distribution (read from
// /etc/os-release; the path is a parameter so tests can supply their own).
// Static; any thread.
#ifndef VARNEL_SHARED_KEYS_TPM_PKCS11_MODULE_LOCATOR_H_
#define VARNEL_SHARED_KEYS_TPM_PKCS11_MODULE_LOCATOR_H_

#include <string>
#include <string_view>
#include <vector>

#include "shared/configuration/client_config.h"

namespace Varnel::Shared::Keys {

class TpmPkcs11ModuleLocator {
 public:
  static constexpr std::string_view kOsReleasePath = "/etc/os-release";

  // The platform's multiarch library directory ("x86_64-linux-gnu" on x86-64).
  static std::string LinuxMultiarchLibDir();

  // The places the module is looked for, in order.
  static std::vector<std::string> CandidatePaths();

  // TpmPkcs11Module trimmed when set; else the first existing candidate; else
  // the first candidate.
  static std::string ResolveModulePath(const Configuration::ClientConfig& config);

  // "TPM PKCS#11 module not found at <path>. <hint> or set TpmPkcs11Module."
  static std::string FormatModuleNotFoundMessage(std::string_view path,
                                                 std::string_view os_release_path = kOsReleasePath);

  // The package hint for the distribution named by the os-release file.
  static std::string DescribeInstallHint(std::string_view os_release_path = kOsReleasePath);
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_TPM_PKCS11_MODULE_LOCATOR_H_

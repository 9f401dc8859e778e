/*
 * Decides whether the agent-wide key custody can rely on the TPM PKCS#11 token store, and finds
 * the PKCS#11 module file to name when it is missing. TryPrepare checks three things in order. It
 * first asks whether a mock module is in use or the custody is something other than TPM, and
 * answers yes at once if so. It then probes the TPM device. It ends with the sentence the operator
 * sees. DescribeMissingModule only checks whether the module file exists, at either the configured
 * path or the first of the standard install paths found.
 */
#include "agent/keys/tpm/tpm_pkcs11_readiness.h"

#include <filesystem>
#include <system_error>

#include "shared/keys/key_text.h"
#include "shared/keys/agent_key_custody_resolver.h"

namespace Varnel::Agent::Tpm {
namespace {

namespace fs = std::filesystem;

#if defined(__aarch64__)
// The multiarch library directory name; any architecture other than aarch64 gets the x86_64
// directory.
constexpr char kMultiarch[] = "aarch64-linux-gnu";
#else
constexpr char kMultiarch[] = "x86_64-linux-gnu";
#endif

// A configured, non-blank module path wins after trimming; otherwise the first candidate that
// exists is used. If none exists, the first candidate is returned so the missing-module sentence
// names the most specific location.
std::string ResolveModulePath(const Shared::Configuration::ClientConfig& config) {
  if (!Shared::Keys::KeyText::IsBlank(config.TpmPkcs11Module)) return std::string(Shared::Keys::KeyText::Trim(config.TpmPkcs11Module));
  const std::string candidates[] = {
      std::string("/usr/lib/") + kMultiarch + "/pkcs11/libtpm2_pkcs11.so",
      std::string("/usr/lib/") + kMultiarch + "/libtpm2_pkcs11.so",
      "/usr/lib/pkcs11/libtpm2_pkcs11.so",
      "/usr/lib/libtpm2_pkcs11.so",
  };
  // The error_code overload of exists reports false instead of throwing, so an unreadable
  // directory just moves on to the next candidate.
  std::error_code error;
  for (const std::string& candidate : candidates) {
    if (fs::exists(candidate, error)) return candidate;
  }
  return candidates[0];
}

}  // namespace

TpmPkcs11Readiness::TpmPkcs11Readiness(std::shared_ptr<const ITpmDeviceProbe> device,
                                       std::function<bool(const Shared::Configuration::ClientConfig&)> use_mock_module)
    : device_(std::move(device)), use_mock_module_(std::move(use_mock_module)) {}

bool TpmPkcs11Readiness::TryPrepare(const Shared::Configuration::ClientConfig& config,
                                    std::string& operator_error) const {
  // Cleared up front so a true result always leaves the out-parameter empty, even when the caller
  // passed in a stale message.
  operator_error.clear();
  // The mock predicate may be an empty std::function, so it is tested before it is called. Either
  // a mock module or a non-TPM custody needs no token store.
  if ((use_mock_module_ && use_mock_module_(config)) ||
      Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config) != Shared::Keys::AgentKeyCustodyKind::Tpm) {
    return true;
  }
  // Any probe answer other than kAvailable, not only an explicit denial, gives the access-denied
  // sentence.
  if (device_->ProbeTpmDeviceAccess() != TpmDeviceAccessKind::kAvailable) {
    operator_error = kTpmDeviceAccessDeniedSentence;
    return false;
  }
  // The device opens, but this build cannot prepare a tpm2-pkcs11 token store.
  operator_error = kTpmCouldNotStartSentence;
  return false;
}

std::optional<std::string> TpmPkcs11Readiness::DescribeMissingModule(
    const Shared::Configuration::ClientConfig& config) const {
  // Resolves the path the same way the module would be looked up, so the message names the path
  // that was actually checked.
  const std::string path = ResolveModulePath(config);
  std::error_code error;
  if (fs::exists(path, error)) return std::nullopt;
  return "TPM PKCS#11 module not found at " + path +
         ". Install libtpm2-pkcs11-1 (Debian bookworm+, Ubuntu 22.04+) or set TpmPkcs11Module.";
}

}  // namespace Varnel::Agent::Tpm

/*
 * Resolves the path of the tpm2-pkcs11 module and, when it is absent, builds an error sentence
 * whose install hint depends on the host's os-release file. ResolveModulePath prefers the
 * configured path, then probes CandidatePaths in order. DescribeInstallHint reads os-release
 * through ReadOsRelease and picks a Debian, Ubuntu or generic wording using the version checks
 * below. Nothing is cached: each call looks at the file system again.
 */
#include "shared/keys/tpm_pkcs11_module_locator.h"

#include <charconv>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "shared/keys/key_text.h"

namespace Varnel::Shared::Keys {
namespace {

namespace fs = std::filesystem;

// The three os-release keys the hint needs; a key absent from the file stays empty.
struct OsRelease {
  std::string Id;
  std::string VersionId;
  std::string VersionCodename;
};

// Strips surrounding whitespace and one enclosing pair of double quotes, so "12" with quotes and
// 12 without both give 12; single quotes and a lone quote are kept as they are.
std::string Unquote(std::string_view value) {
  value = KeyText::Trim(value);
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
  return std::string(value);
}

// Nothing when the file is missing or names no distribution.
std::optional<OsRelease> ReadOsRelease(std::string_view path) {
  std::ifstream file{std::string(path)};
  if (!file) return std::nullopt;
  OsRelease release;
  std::string line;
  // An os-release file is a few hundred bytes; a longer one is not read further.
  for (std::size_t lines = 0; lines < 200 && std::getline(file, line); ++lines) {
    // Lines are matched after trimming, and a key seen twice keeps its last value. ID= cannot
    // match a VERSION_ID= line because the prefix is tested from the start of the line.
    const std::string_view text = KeyText::Trim(line);
    if (text.starts_with("ID=")) release.Id = Unquote(text.substr(3));
    else if (text.starts_with("VERSION_ID=")) release.VersionId = Unquote(text.substr(11));
    else if (text.starts_with("VERSION_CODENAME=")) release.VersionCodename = Unquote(text.substr(17));
  }
  // Without an ID the file names no distribution, so callers fall back to the generic hint even
  // when a version is present.
  if (KeyText::IsBlank(release.Id)) return std::nullopt;
  return release;
}

// Accepts only a complete decimal int. "04" gives 4, while "", "12a" or a value past the int range
// give nothing.
std::optional<int> ParseInt(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The numeric major version decides first, so "13.1" passes as 13. When VERSION_ID is missing or
// not a number, the codename list is tried case-insensitively, so "SID" also passes.
bool IsDebianBookwormOrNewer(const OsRelease& release) {
  const std::string_view version = release.VersionId;
  const auto major = ParseInt(version.substr(0, version.find('.')));
  if (major && *major >= 12) return true;
  for (const char* name : {"bookworm", "trixie", "forky", "sid"}) {
    if (KeyText::EqualsIgnoreCase(release.VersionCodename, name)) return true;
  }
  return false;
}

// Compares major.minor against 22.04. "22.04" gives 22 and 4 and passes, "22.03" fails, and
// "24.10" passes on the major alone. A version with no dot counts as minor 0, and a non-numeric
// minor fails.
bool IsUbuntu2204OrNewer(const OsRelease& release) {
  const std::string_view version = release.VersionId;
  const std::size_t dot = version.find('.');
  const auto major = ParseInt(version.substr(0, dot));
  if (!major) return false;
  std::optional<int> minor = 0;
  if (dot != std::string_view::npos) {
    std::string_view rest = version.substr(dot + 1);
    rest = rest.substr(0, rest.find('.'));
    minor = ParseInt(rest);
    if (!minor) return false;
  }
  return *major > 22 || (*major == 22 && *minor > 3);
}

}  // namespace

// Chosen at compile time: any target other than aarch64 or 32-bit ARM gets the x86-64 directory
// name.
std::string TpmPkcs11ModuleLocator::LinuxMultiarchLibDir() {
#if defined(__aarch64__)
  return "aarch64-linux-gnu";
#elif defined(__arm__)
  return "arm-linux-gnueabihf";
#else
  return "x86_64-linux-gnu";
#endif
}

std::vector<std::string> TpmPkcs11ModuleLocator::CandidatePaths() {
  const std::string multiarch = LinuxMultiarchLibDir();
  return {"/usr/lib/" + multiarch + "/pkcs11/libtpm2_pkcs11.so", "/usr/lib/" + multiarch + "/libtpm2_pkcs11.so",
          "/usr/lib/pkcs11/libtpm2_pkcs11.so", "/usr/lib/libtpm2_pkcs11.so"};
}

std::string TpmPkcs11ModuleLocator::ResolveModulePath(const Configuration::ClientConfig& config) {
  // A whitespace-only setting counts as unset.
  if (!KeyText::IsBlank(config.TpmPkcs11Module)) return std::string(KeyText::Trim(config.TpmPkcs11Module));
  const auto candidates = CandidatePaths();
  for (const std::string& candidate : candidates) {
    std::error_code error;
    // The error_code overload makes a path that cannot be checked count as absent instead of
    // throwing.
    if (fs::exists(candidate, error)) return candidate;
  }
  // When no candidate exists, the first is returned so the caller still has a path to name in
  // FormatModuleNotFoundMessage.
  return candidates.front();
}

std::string TpmPkcs11ModuleLocator::FormatModuleNotFoundMessage(std::string_view path,
                                                                std::string_view os_release_path) {
  return "TPM PKCS#11 module not found at " + std::string(path) + ". " + DescribeInstallHint(os_release_path) +
         " or set TpmPkcs11Module.";
}

std::string TpmPkcs11ModuleLocator::DescribeInstallHint(std::string_view os_release_path) {
  if (const auto release = ReadOsRelease(os_release_path)) {
    if (KeyText::EqualsIgnoreCase(release->Id, "debian") && IsDebianBookwormOrNewer(*release)) {
      return "Install libtpm2-pkcs11-1 (Debian bookworm or newer)";
    }
    if (KeyText::EqualsIgnoreCase(release->Id, "ubuntu") && IsUbuntu2204OrNewer(*release)) {
      return "Install libtpm2-pkcs11-1 (Ubuntu 22.04 or newer)";
    }
  }
  // Reached for a missing or ID-less file, another distribution, or an older release.
  return "Install libtpm2-pkcs11-1 (Debian bookworm+, Ubuntu 22.04+)";
}

}  // namespace Varnel::Shared::Keys

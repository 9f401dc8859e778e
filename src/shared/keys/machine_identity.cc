/*
 * Reads MachineIdentity's two host inputs from the configured file path and environment lookup.
 * The file wins for the machine id, and the variable wins for the install secret. Secret
 * environment text is moved into SecretString before Base64 decoding into SecretBytes, and files
 * are read through KeyFileWriter::ReadAll.
 */
#include "shared/keys/machine_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/diagnostics/errors.h"
#include "shared/keys/base64.h"
#include "shared/keys/key_file_writer.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Keys {
namespace {

// stat follows symbolic links, so a link to a regular file counts; directories and missing paths
// do not.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A variable that is set but empty returns an empty string, not nullopt.
std::optional<std::string> GetProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

MachineIdentity::MachineIdentity(std::string machine_id_path, EnvironmentLookup environment)
    : machine_id_path_(std::move(machine_id_path)), environment_(std::move(environment)) {
  // A null lookup is replaced by one that finds nothing, so the methods below call environment_
  // without checking it.
  if (!environment_) environment_ = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
}

const MachineIdentity& MachineIdentity::System() {
  // Built once on first use, as any function-local static, and never destroyed.
  static const MachineIdentity* const instance =
      new MachineIdentity(std::string(kMachineIdPath), &GetProcessEnvironment);
  return *instance;
}

std::string MachineIdentity::ReadMachineId() const {
  if (!machine_id_path_.empty() && IsRegularFile(machine_id_path_)) {
    const std::vector<std::uint8_t> bytes = KeyFileWriter::ReadAll(machine_id_path_);
    const std::string_view text = Base::Trim(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!text.empty()) return std::string(text);
  }
  // Reached when the file is missing, is not a regular file, or holds only white space.
  if (auto value = environment_(kMachineIdVariable); value && !Base::IsBlank(*value)) {
    return std::string(Base::Trim(*value));
  }
  throw Diagnostics::InvalidStateError(
      "Could not read machine id from /etc/machine-id. Set VARNEL_AGENT_MACHINE_ID for tests.");
}

SecretBytes MachineIdentity::ReadInstallSecret(std::string_view path) const {
  if (Base::IsBlank(path)) throw Diagnostics::ArgumentError("install secret path is required.");
  if (auto value = environment_(kInstallSecretVariable); value && !Base::IsBlank(*value)) {
    SecretString text = SecretString::Adopt(std::move(*value));
    std::optional<SecretBytes> decoded = Base64::Decode(Base::Trim(text.view()));
    if (!decoded) {
      throw Diagnostics::FormatError("VARNEL_AGENT_IDENTITY_SECRET is not valid Base64.");
    }
    return std::move(*decoded);
  }
  const std::string file(path);
  if (!IsRegularFile(file)) throw Diagnostics::InvalidStateError("Install secret not found at " + file + ".");
  SecretBytes secret = SecretBytes::Adopt(KeyFileWriter::ReadAll(file));
  if (secret.size() < kMinimumInstallSecretFileSize) {
    throw Diagnostics::InvalidStateError("Install secret must be at least 32 bytes.");
  }
  return secret;
}

bool MachineIdentity::IsInstallSecretAvailable(std::string_view path) const {
  // Neither decodes the variable nor checks the file's size, so a true result can still be
  // followed by FormatError or InvalidStateError from ReadInstallSecret.
  if (auto value = environment_(kInstallSecretVariable)) {
    const SecretString text = SecretString::Adopt(std::move(*value));
    if (!Base::IsBlank(text.view())) return true;
  }
  return !Base::IsBlank(path) && IsRegularFile(std::string(path));
}

}  // namespace Varnel::Shared::Keys

// The two host inputs of the software-sealed wrapping key: the machine id
// and the install secret.
//
// A MachineIdentity holds where it reads them from: the machine-id file
// (normally "/etc/machine-id") and an environment lookup (normally the
// process environment), so tests point both elsewhere and never read the
// machine's own files. Immutable after construction; any thread.
#ifndef VARNEL_SHARED_KEYS_MACHINE_IDENTITY_H_
#define VARNEL_SHARED_KEYS_MACHINE_IDENTITY_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shared/keys/secret_buffer.h"

namespace Varnel::Shared::Keys {

class MachineIdentity {
 public:
  // Same shape as Configuration::EnvironmentLookup: the value or nullopt.
  using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

  static constexpr std::string_view kMachineIdPath = "/etc/machine-id";
  static constexpr std::string_view kMachineIdVariable = "VARNEL_AGENT_MACHINE_ID";
  static constexpr std::string_view kInstallSecretVariable = "VARNEL_AGENT_IDENTITY_SECRET";
  static constexpr std::size_t kMinimumInstallSecretFileSize = 32;

  MachineIdentity(std::string machine_id_path, EnvironmentLookup environment);

  // "/etc/machine-id" and the process environment.
  static const MachineIdentity& System();

  // The machine-id file trimmed when it exists and is not blank, else
  // VARNEL_AGENT_MACHINE_ID trimmed; neither: InvalidStateError "Could not
  // read machine id from /etc/machine-id. Set VARNEL_AGENT_MACHINE_ID for
  // tests.". A read error of an existing file throws IoError.
  std::string ReadMachineId() const;

  // Blank path: ArgumentError "install secret path is required.".
  // VARNEL_AGENT_IDENTITY_SECRET (not blank) wins: its trimmed value decoded
  // as standard Base64 (FormatError when it is not Base64), any length.
  // Otherwise the file's raw bytes, at least 32 (InvalidStateError "Install
  // secret must be at least 32 bytes."); no file: InvalidStateError "Install
  // secret not found at <path>.".
  SecretBytes ReadInstallSecret(std::string_view path) const;

  // Whether ReadInstallSecret has a source: the variable is not blank, or the
  // file exists (its length is checked later).
  bool IsInstallSecretAvailable(std::string_view path) const;

  const EnvironmentLookup& Environment() const noexcept { return environment_; }

 private:
  std::string machine_id_path_;
  EnvironmentLookup environment_;
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_MACHINE_IDENTITY_H_

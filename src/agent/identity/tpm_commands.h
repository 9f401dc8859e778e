// The two one-shot commands for operators of TPM custody.
//
// `tpm status` prints the configured identity and TPM paths, whether the
// token store is ready (a read-only check: it never creates, repairs or
// moves a store), the identity key's reference and the token's capacity;
// its exit code says whether the TPM side is usable. `migrate-to-tpm` runs
// a fresh enrollment whose identity key is created in the TPM.
//
// Options are matched exactly and read in one pass, each taking the next
// argument as its value; an option without a value at the end is ignored
// and a later occurrence replaces an earlier one. Plain lines go to
// the host's console. Static; on the caller's thread.
#ifndef VARNEL_AGENT_IDENTITY_TPM_COMMANDS_H_
#define VARNEL_AGENT_IDENTITY_TPM_COMMANDS_H_

#include <span>
#include <stop_token>
#include <string>

#include "agent/configuration/agent_configuration_host.h"
#include "agent/identity/agent_enrollment_runner.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Tpm {

class TpmStatusCommand {
 public:
  static int Run(std::span<const std::string> args,
                 const Configuration::AgentConfigurationHost& host = Configuration::AgentConfigurationHost::System());

  // IdentityPath, CertificateStoragePath and TpmPkcs11Store resolved against
  // the configuration file; TpmPkcs11Module left as written.
  static void ResolveConfiguredPaths(Shared::Configuration::ClientConfig& config, std::string_view config_path);
};

class MigrateToTpmCommand {
 public:
  static int RunAsync(std::span<const std::string> args, const Identity::AgentEnrollmentRunner& runner,
                      const Configuration::AgentConfigurationHost& host, std::stop_token stop = {});
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_IDENTITY_TPM_COMMANDS_H_

// For tests only: runs the sync of a SyncTestEnvironment under the agent-wide
// custody "tpm" (or another one that uses the token, such as
// "tpm_wrapped_disk") with the in-memory PKCS#11 token standing in for the
// TPM (the test host has no TPM device for start-up validation to accept). The
// identity stays sealed on disk, so the mutual-TLS client is built as
// before. Header-only.
#ifndef VARNEL_AGENT_SYNC_TESTING_TPM_CUSTODY_TEST_HOST_H_
#define VARNEL_AGENT_SYNC_TESTING_TPM_CUSTODY_TEST_HOST_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/sync/certificate_sync_host.h"
#include "agent/sync/testing/sync_test_environment.h"

namespace Varnel::Agent::Sync {

// agent.conf as written, then the agent-wide `custody` on the in-memory
// token.
class TpmCustodyValidator final : public Configuration::IAgentConfigValidator {
 public:
  explicit TpmCustodyValidator(std::shared_ptr<const Configuration::IAgentConfigValidator> inner,
                               std::string custody = "tpm")
      : inner_(std::move(inner)), custody_(std::move(custody)) {}
  Shared::Configuration::ClientConfig ValidateAndLoad(std::string_view path) const override {
    Shared::Configuration::ClientConfig config = inner_->ValidateAndLoad(path);
    config.KeyCustody = custody_;
    config.TpmPkcs11Module = "mock";
    return config;
  }

 private:
  std::shared_ptr<const Configuration::IAgentConfigValidator> inner_;
  std::string custody_;
};

// The environment's host under the agent-wide `custody` (TPM custody by
// default). With `mock_switch` the key host also reads VARNEL_PKCS11_MOCK as
// "1" (the custody probe then sees the token as a TPM).
inline CertificateSyncHost MakeTpmCustodyHost(SyncTestEnvironment& env, bool mock_switch = false,
                                              std::string custody = "tpm") {
  CertificateSyncHost host = env.MakeHost();
  host.validator = std::make_shared<TpmCustodyValidator>(host.validator, std::move(custody));
  if (mock_switch) {
    host.key_host.Identity = Shared::Keys::MachineIdentity(
        (env.Root() / "host/machine-id").string(), [](std::string_view name) -> std::optional<std::string> {
          if (name == "VARNEL_PKCS11_MOCK") return std::string("1");
          return std::nullopt;
        });
  }
  auto real = host.create_client;
  host.create_client = [real](const Shared::Configuration::ClientConfig& config, std::string_view id) {
    Shared::Configuration::ClientConfig sealed = config;
    sealed.KeyCustody = "software_sealed";
    return real(sealed, id);
  };
  return host;
}

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_TESTING_TPM_CUSTODY_TEST_HOST_H_

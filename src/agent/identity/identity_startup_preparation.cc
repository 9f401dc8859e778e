#include "agent/identity/identity_startup_preparation.h"

#include <chrono>
#include <optional>
#include <ostream>

#include "agent/configuration/agent_config_bootstrap.h"
#include "agent/identity/identity_rotation_journal.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/tpm_pkcs11_openssl_provider.h"
#include "shared/keys/agent_key_custody_resolver.h"

namespace Varnel::Agent::Identity {

void IdentityStartupPreparation::Run(const Configuration::AgentConfigurationHost& host,
                                     std::string_view config_path) {
  std::optional<Shared::Configuration::ClientConfig> config;
  // An extra read ahead of the first enrollment check and the validation,
  // which report agent.conf's deprecated settings themselves: this one
  // stays quiet about them, so each start shows no more of those lines.
  Shared::Configuration::ClientConfigLoadOptions quiet = host.load_options;
  std::ostream discarded(nullptr);
  quiet.standard_error = &discarded;
  try {
    config = Shared::Configuration::ClientConfigLoader::Load(config_path, quiet);
    Configuration::AgentConfigBootstrap::ResolveConfiguredPaths(*config, config_path, *host.directories);
  } catch (const std::exception&) {
    return;
  }
  try {
    IdentityRotationJournal::Replay(*config, std::chrono::system_clock::now());
  } catch (const std::exception& failure) {
    host.console.ErrorLine(std::string("identity: the interrupted key rotation could not be finished yet (") +
                           failure.what() + ").");
  }
  if (Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(*config) == Shared::Keys::AgentKeyCustodyKind::Tpm &&
      !Keys::AgentPrivateKeyStoreFactory::ShouldUseMockModule(*config, host.key_host)) {
    Keys::TpmPkcs11OpenSslProvider::ApplyIfNeeded(*config, Keys::TpmOpenSslLayout::ForHost(host.key_host));
  }
}

}  // namespace Varnel::Agent::Identity

/*
 * Builds the real host once and never frees it: the system machine identity, std::cerr for early
 * lines, an availability check run through the factory's process slot, and a null slot and layout.
 */
#include "agent/keys/agent_key_store_host.h"

#include <iostream>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/tpm/shared_pkcs11_module.h"

namespace Varnel::Agent::Keys {

const AgentKeyStoreHost& AgentKeyStoreHost::System() {
  static const AgentKeyStoreHost* const host = new AgentKeyStoreHost{
      Shared::Keys::MachineIdentity::System(),
      &std::cerr,
      [](const Shared::Configuration::ClientConfig& config) {
        std::string ignored;
        return AgentPrivateKeyStoreFactory::ProcessSlot().Availability()->TryPrepare(config, ignored);
      },
      nullptr,
      {},
  };
  return *host;
}

}  // namespace Varnel::Agent::Keys

#include "agent/keys/agent_key_store_host.h"

#include <iostream>

namespace Varnel::Agent::Keys {

const AgentKeyStoreHost& AgentKeyStoreHost::System() {
  static const AgentKeyStoreHost* const host = new AgentKeyStoreHost{
      Shared::Keys::MachineIdentity::System(),
      &std::cerr,
      [](const Shared::Configuration::ClientConfig&) { return false; },
  };
  return *host;
}

}  // namespace Varnel::Agent::Keys

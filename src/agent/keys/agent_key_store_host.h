// What the key stores read from the host, gathered so tests can replace it:
// the machine identity (machine-id file and environment), the stream for the
// early standard-error lines, and the TPM PKCS#11 availability check.
//
// System() is the real host. Immutable after construction; any thread.
#ifndef VARNEL_AGENT_KEYS_AGENT_KEY_STORE_HOST_H_
#define VARNEL_AGENT_KEYS_AGENT_KEY_STORE_HOST_H_

#include <functional>
#include <iosfwd>

#include "shared/configuration/client_config.h"
#include "shared/keys/machine_identity.h"

namespace Varnel::Agent::Keys {

struct AgentKeyStoreHost {
  Shared::Keys::MachineIdentity Identity;
  // Where the "falling back" line goes (standard error).
  std::ostream* StandardError = nullptr;
  // Whether the TPM PKCS#11 tier can be used for this configuration. Until the
  // TPM stores exist this answers false.
  std::function<bool(const Shared::Configuration::ClientConfig&)> TpmPkcs11Available;

  static const AgentKeyStoreHost& System();
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_AGENT_KEY_STORE_HOST_H_

// What the key stores read from the host, gathered so tests can replace it:
// the machine identity (machine-id file and environment), the stream for the
// early standard-error lines, the TPM PKCS#11 availability check, the
// PKCS#11 module slot the TPM stores share and the directory of the OpenSSL
// PKCS#11 configuration files.
//
// System() is the real host. Immutable after construction; any thread.
#ifndef VARNEL_AGENT_KEYS_AGENT_KEY_STORE_HOST_H_
#define VARNEL_AGENT_KEYS_AGENT_KEY_STORE_HOST_H_

#include <functional>
#include <iosfwd>
#include <memory>
#include <utility>

#include "shared/configuration/client_config.h"
#include "shared/keys/machine_identity.h"

namespace Varnel::Agent::Tpm {
class SharedPkcs11Module;
}  // namespace Varnel::Agent::Tpm

namespace Varnel::Agent::Keys {

struct TpmOpenSslLayout;

struct AgentKeyStoreHost {
  AgentKeyStoreHost(Shared::Keys::MachineIdentity identity, std::ostream* standard_error,
                    std::function<bool(const Shared::Configuration::ClientConfig&)> tpm_pkcs11_available,
                    std::shared_ptr<Tpm::SharedPkcs11Module> pkcs11 = nullptr,
                    std::shared_ptr<const TpmOpenSslLayout> openssl = nullptr)
      : Identity(std::move(identity)),
        StandardError(standard_error),
        TpmPkcs11Available(std::move(tpm_pkcs11_available)),
        Pkcs11(std::move(pkcs11)),
        OpenSsl(std::move(openssl)) {}

  Shared::Keys::MachineIdentity Identity;
  // Where the "falling back" line goes (standard error).
  std::ostream* StandardError = nullptr;
  // Whether the TPM PKCS#11 tier can be used for this configuration: the
  // token store's preparation succeeds (System: the slot's TryPrepare).
  std::function<bool(const Shared::Configuration::ClientConfig&)> TpmPkcs11Available;
  // The loaded module and in-memory token the TPM stores use, with the token
  // store preparation they run; null: the process's slot.
  std::shared_ptr<Tpm::SharedPkcs11Module> Pkcs11;
  // Where the OpenSSL PKCS#11 add-ons and configuration files are looked
  // for; null: the Debian paths and the "tpm" directory beside the agent's
  // executable.
  std::shared_ptr<const TpmOpenSslLayout> OpenSsl;

  static const AgentKeyStoreHost& System();
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_AGENT_KEY_STORE_HOST_H_

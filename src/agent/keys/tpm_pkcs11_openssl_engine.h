// Hands TPM-held keys to the in-process OpenSSL library through the older
// OpenSSL PKCS#11 engine (libp11's "pkcs11"), and the identity signer built
// on it.
//
// The engine is loaded in code with the tpm2-pkcs11 module and kept for the
// life of the process; it is never made OpenSSL's default method, which
// would route tpm2-tss's own use of OpenSSL into the token. A shipped
// "openssl-pkcs11-engine.cnf" in the "tpm" directory is pointed at by
// OPENSSL_CONF when nothing else set it.
// Static; key loading runs under TpmPkcs11AccessGate; any thread.
#ifndef VARNEL_AGENT_KEYS_TPM_PKCS11_OPENSSL_ENGINE_H_
#define VARNEL_AGENT_KEYS_TPM_PKCS11_OPENSSL_ENGINE_H_

#include <memory>
#include <string_view>

#include "agent/keys/agent_key_store_host.h"
#include "agent/keys/i_agent_rsa_signer.h"
#include "agent/keys/tpm_pkcs11_openssl_provider.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/agent_private_key_reference.h"

struct evp_pkey_st;

namespace Varnel::Agent::Keys {

class TpmPkcs11OpenSslEngine {
 public:
  static constexpr std::string_view kShippedFile = "openssl-pkcs11-engine.cnf";

  // An engine file candidate exists.
  static bool IsEngineAvailable(const TpmOpenSslLayout& layout = TpmOpenSslLayout::ForHost());

  // OPENSSL_CONF blank and the shipped engine configuration exists: points
  // OPENSSL_CONF at it. Never throws.
  static void ApplyIfNeeded(const TpmOpenSslLayout& layout = TpmOpenSslLayout::ForHost());

  // The private key `uri` names, loaded through the engine (driving
  // `pkcs11_module`). Engine missing or refusing to start: InvalidStateError;
  // no such key: CryptographicError "... was not found in the token ...".
  static std::shared_ptr<evp_pkey_st> LoadPrivateKey(std::string_view uri, std::string_view pkcs11_module);

  // Finishes the process's engine (finalising its module instance), so the
  // next load starts it afresh and reads the token list anew. The agent
  // keeps its engine to the end; tests whose token stores come and go in one
  // process call this when a store goes. Under the gate.
  static void Release();
};

// The identity key opened through the engine as an RSA signer, for the
// renewal's request. Static; any thread.
class AgentTpmEngineIdentitySigner {
 public:
  // False under the mock switch; else whether the engine is installed.
  static bool IsAvailable(const Shared::Configuration::ClientConfig& config,
                          const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // The token store is prepared (failure: InvalidStateError with its
  // sentence), then the key is loaded through the engine under the gate.
  // The caller owns the signer.
  static std::unique_ptr<IAgentRsaSigner> CreateIdentitySigner(
      const Shared::Configuration::ClientConfig& config, const Shared::Keys::AgentPrivateKeyReference& reference,
      const AgentKeyStoreHost& host = AgentKeyStoreHost::System());
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_TPM_PKCS11_OPENSSL_ENGINE_H_

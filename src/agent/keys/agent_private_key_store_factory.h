// Picks and builds the private-key store for the agent-wide custody, for one
// certificate, or for an explicit custody, and answers the two switches of
// the in-memory PKCS#11 token.
//
// The TPM-wrapped disk store is built under the PKCS#11 gate over the shared
// module (or the in-memory token) with its own sealing service. The TPM
// object branch throws NotSupportedError until it lands, and the agent-wide
// custody "tpm" degrades to software-sealed after the standard error line,
// as it does on any host whose TPM cannot be used.
// Static; any thread. The returned store belongs to the caller.
#ifndef VARNEL_AGENT_KEYS_AGENT_PRIVATE_KEY_STORE_FACTORY_H_
#define VARNEL_AGENT_KEYS_AGENT_PRIVATE_KEY_STORE_FACTORY_H_

#include <memory>
#include <string_view>

#include "agent/keys/agent_key_store_host.h"
#include "agent/keys/i_agent_private_key_store.h"
#include "agent/keys/tpm/i_pkcs11_library.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/agent_key_custody_kind.h"

namespace Varnel::Agent::Keys {

class AgentPrivateKeyStoreFactory {
 public:
  static constexpr std::string_view kFallbackLine = "TPM not available; falling back to software-sealed key storage.";
  static constexpr std::string_view kMockVariable = "VARNEL_PKCS11_MOCK";

  // The store of the agent-wide custody (ResolveCustodyTier).
  static std::unique_ptr<IAgentPrivateKeyStore> Create(const Shared::Configuration::ClientConfig& config,
                                                       const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // The global custody; Tpm without a usable TPM writes kFallbackLine to
  // standard error (every call) and gives SoftwareSealed.
  static Shared::Keys::AgentKeyCustodyKind ResolveCustodyTier(
      const Shared::Configuration::ClientConfig& config, const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // The store of an explicit custody (no fallback; the rule is not consulted).
  static std::unique_ptr<IAgentPrivateKeyStore> CreateForCustody(
      const Shared::Configuration::ClientConfig& config, const Shared::Configuration::ClientCertificateRule* rule,
      Shared::Keys::AgentKeyCustodyKind custody, const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // The store of the certificate's effective custody (no fallback).
  static std::unique_ptr<IAgentPrivateKeyStore> CreateForCertificate(
      const Shared::Configuration::ClientConfig& config, const Shared::Configuration::ClientCertificateRule* rule,
      const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // The process's one loaded tpm2-pkcs11 module for the configuration's
  // token store (prepared and loaded on first use, replaced when the store
  // path changes). Invalid-state errors carry the operator sentence.
  static std::shared_ptr<Tpm::Pkcs11NativeLibrary> GetSharedNativeLibrary(
      const Shared::Configuration::ClientConfig& config);

  // The shared in-memory token when ShouldUseMock, else the shared module.
  static std::shared_ptr<Tpm::IPkcs11Library> CreatePkcs11Library(
      const Shared::Configuration::ClientConfig& config, const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // Re-initialises the shared module after code that loaded a module instance
  // of its own released it (which finalised the module for the process).
  // Nothing under the mock or when no module was loaded; failures propagate.
  static void QuiesceSharedPkcs11AfterExclusiveUse(const Shared::Configuration::ClientConfig& config,
                                                   const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // True exactly when VARNEL_PKCS11_MOCK is the one-character text "1".
  static bool ShouldUseMockModule(const Shared::Configuration::ClientConfig& config,
                                  const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // ShouldUseMockModule, or a TpmPkcs11Module of "mock" or ending ".mock"
  // (ASCII letters in any case).
  static bool ShouldUseMock(const Shared::Configuration::ClientConfig& config,
                            const AgentKeyStoreHost& host = AgentKeyStoreHost::System());
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_AGENT_PRIVATE_KEY_STORE_FACTORY_H_

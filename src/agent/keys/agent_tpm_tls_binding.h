// The TPM roads of the client-certificate loader: binds the identity
// certificate to its TPM-held key for TLS through the OpenSSL PKCS#11
// provider, through the OpenSSL PKCS#11 engine, or (under the mock switch)
// through the store's own signer, and turns a failed bind into one operator
// sentence.
//
// Static; every bind holds TpmPkcs11AccessGate; any thread.
#ifndef VARNEL_AGENT_KEYS_AGENT_TPM_TLS_BINDING_H_
#define VARNEL_AGENT_KEYS_AGENT_TPM_TLS_BINDING_H_

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Agent::Keys {

class AgentTpmTlsBinding {
 public:
  enum class Facility { kProvider, kEngine };

  static constexpr std::string_view kBindRequired =
      "TPM mTLS requires an OpenSSL PKCS#11 bind (install pkcs11-provider or libengine-pkcs11-openssl), then "
      "restart the agent.";
  static constexpr std::string_view kMismatchSentence =
      "Agent identity certificate public key does not match the TPM PKCS#11 private key. Re-run enroll with a "
      "valid enrollment token.";

  // The certificate joined with the key opened through `facility`. With
  // `runtime` every failure is thrown mapped (MapTpmTlsBindFailure); without
  // it a cryptographic or invalid-state failure gives nothing (the caller
  // tries the next way) and any other failure propagates.
  static std::optional<Shared::Crypto::X509Certificate> TryBind(
      Facility facility, const Shared::Configuration::ClientConfig& config,
      const Shared::Keys::AgentPrivateKeyReference& reference, const Shared::Crypto::X509Certificate& certificate,
      bool runtime, const AgentKeyStoreHost& host);

  // The mock road: the store's signer checked against the certificate; the
  // in-memory token hands out the key for TLS.
  static Shared::Crypto::X509Certificate BindThroughPkcs11Signer(
      const Shared::Configuration::ClientConfig& config, const Shared::Keys::AgentPrivateKeyReference& reference,
      const Shared::Crypto::X509Certificate& certificate, const AgentKeyStoreHost& host);

  // Whether the store's signer for `reference` matches the certificate
  // (under the gate, after the token store is prepared); false with the
  // reason in `error`.
  static bool VerifyBinding(const Shared::Configuration::ClientConfig& config,
                            const Shared::Keys::AgentPrivateKeyReference& reference,
                            const Shared::Crypto::X509Certificate& certificate, std::string& error,
                            const AgentKeyStoreHost& host);

  // The operator sentence for a failed bind, chosen by the failure's text.
  static Shared::Diagnostics::InvalidStateError MapTpmTlsBindFailure(
      const Shared::Configuration::ClientConfig& config, const Shared::Keys::AgentPrivateKeyReference& reference,
      const std::exception& failure);
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_AGENT_TPM_TLS_BINDING_H_

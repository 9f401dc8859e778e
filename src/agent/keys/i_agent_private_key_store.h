// The one interface through which the agent uses a private-key store
// (software-sealed now; TPM-wrapped disk and TPM object stores later).
//
// Staging: a key the store generates is written under a staging name beside
// its final place, so an existing key (the working identity, a deployed
// certificate's key) is never replaced before its successor is known to be
// good. The caller calls PromoteStagedKey once the server has answered (and
// the certificate matches the new key), or DiscardStagedKey when it gives up.
// The returned reference always names the final place. A key generated
// under an "agent-rotate-" label is the exception: that label is itself a
// fresh temporary name, so the key is written in place and the rotation
// promotes it by replacing the identity key with it, or removes it with
// DiscardRotationKey when it gives up. Imports are written
// to their final place at once (atomically), since the caller already holds
// the certificate.
//
// Reserved labels (ReservedKeyLabels): certificate operations refuse them
// with ArgumentError; GenerateClientSuppliedKey accepts the "agent-rotate-"
// labels of an identity rotation.
//
// Releasing the store (its destructor) ends its session or wipes its keys.
// A store is used by one thread at a time.
#ifndef VARNEL_AGENT_KEYS_I_AGENT_PRIVATE_KEY_STORE_H_
#define VARNEL_AGENT_KEYS_I_AGENT_PRIVATE_KEY_STORE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/i_agent_rsa_signer.h"
#include "shared/certificate/csr_subject.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/agent_key_generation_result.h"
#include "shared/keys/agent_private_key_reference.h"
#include "shared/keys/certificate_key_algorithm_kind.h"

namespace Varnel::Agent::Keys {

class IAgentPrivateKeyStore {
 public:
  virtual ~IAgentPrivateKeyStore() = default;

  // The custody this store implements.
  virtual Shared::Keys::AgentKeyCustodyKind Custody() const noexcept = 0;

  // A new identity key (RSA 2048) with a plain CSR whose subject is
  // `subject_dn`, staged. `key_output_path` names an existing key reference
  // for the TPM store; the sealed stores ignore it.
  virtual Shared::Keys::AgentKeyGenerationResult GenerateEnrollmentKey(std::string_view subject_dn,
                                                                       std::string_view key_output_path) = 0;

  // A new certificate key of `algorithm` (Either = RSA 2048) with a TLS
  // server CSR (SAN list and subject), staged under `object_label`.
  virtual Shared::Keys::AgentKeyGenerationResult GenerateClientSuppliedKey(
      std::string_view object_label, std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
      Shared::Keys::CertificateKeyAlgorithmKind algorithm, const Shared::Certificate::ClientCsrSubjectOptions& subject) = 0;

  // Opens the (promoted) key a reference names as an RSA signer.
  virtual std::unique_ptr<IAgentRsaSigner> CreateRsaSigner(const Shared::Keys::AgentPrivateKeyReference& reference) = 0;

  // Stores a key received as PEM (PKCS#8, PKCS#1 or SEC1; stored as PKCS#8)
  // under `object_label`, replacing an earlier key of that label atomically.
  virtual Shared::Keys::AgentPrivateKeyReference ImportServerGeneratedPrivateKey(std::string_view object_label,
                                                                                 std::string_view private_key_pem) = 0;

  // Removes the key stored under `object_label`; a missing key is no error.
  virtual void DestroyPrivateKeyByLabel(std::string_view object_label) = 0;

  // Moves a staged key into its final place (replacing the previous key
  // atomically). No staged key: InvalidStateError.
  virtual void PromoteStagedKey(const Shared::Keys::AgentPrivateKeyReference& reference) = 0;

  // Removes a staged key; none staged is no error.
  virtual void DiscardStagedKey(const Shared::Keys::AgentPrivateKeyReference& reference) = 0;

  // Removes the key an identity rotation generated in place under its
  // "agent-rotate-" label (`reference` as GenerateClientSuppliedKey returned
  // it) when the rotation gives up before anything names that key; nothing
  // under the label is no error, any other label is an ArgumentError. Only
  // the rotation that made the key may call it: the identity key itself
  // carries such a label once a rotation has succeeded.
  virtual void DiscardRotationKey(const Shared::Keys::AgentPrivateKeyReference& reference) = 0;
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_I_AGENT_PRIVATE_KEY_STORE_H_

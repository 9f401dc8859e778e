// What a key store hands back for a key it generated: the PKCS#10 request
// over the new key, the private key PEM where a store hands one out (none of
// this agent's stores do), and the reference to the stored key.
//
// Keys are generated under a staging name (see IAgentPrivateKeyStore): the
// reference names the key's final place, which it reaches only when the
// caller promotes it. Immutable value; any thread.
#ifndef VARNEL_SHARED_KEYS_AGENT_KEY_GENERATION_RESULT_H_
#define VARNEL_SHARED_KEYS_AGENT_KEY_GENERATION_RESULT_H_

#include <memory>
#include <optional>
#include <string>

#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Shared::Keys {

class AgentKeyGenerationResult {
 public:
  AgentKeyGenerationResult(std::string csr_pem, std::optional<std::string> private_key_pem,
                           std::shared_ptr<const AgentPrivateKeyReference> reference)
      : csr_pem_(std::move(csr_pem)),
        private_key_pem_(std::move(private_key_pem)),
        reference_(std::move(reference)) {}

  const std::string& CsrPem() const noexcept { return csr_pem_; }
  const std::optional<std::string>& PrivateKeyPem() const noexcept { return private_key_pem_; }
  const AgentPrivateKeyReference& Reference() const noexcept { return *reference_; }
  const std::shared_ptr<const AgentPrivateKeyReference>& ReferencePtr() const noexcept { return reference_; }

  // Equal CSR and private-key texts and the very same reference object.
  friend bool operator==(const AgentKeyGenerationResult& a, const AgentKeyGenerationResult& b) noexcept {
    return a.csr_pem_ == b.csr_pem_ && a.private_key_pem_ == b.private_key_pem_ && a.reference_ == b.reference_;
  }

 private:
  std::string csr_pem_;
  std::optional<std::string> private_key_pem_;
  std::shared_ptr<const AgentPrivateKeyReference> reference_;
};

}  // namespace Varnel::Shared::Keys

#endif  // VARNEL_SHARED_KEYS_AGENT_KEY_GENERATION_RESULT_H_

// Generates the key of a client-supplied certificate in the first custody
// tier of a candidate list that works, falling back tier by tier.
//
// A tier whose algorithm rules refuse the key is skipped before its store is
// built, so no key is ever generated where it cannot be kept. A tier whose
// store fails with a not-supported, invalid-state or PKCS#11 error adds one
// operator sentence ("<tier word>: <detail>") to the reasons and the next
// tier is tried; any other error ends the attempt and reaches the caller.
// Key files written by a tier that failed afterwards stay (nothing is rolled
// back).
//
// Static; called on the certificate sync thread. The stores it builds take
// TpmPkcs11AccessGate themselves.
#ifndef VARNEL_AGENT_KEYS_CUSTODY_CLIENT_SUPPLIED_KEY_CUSTODY_FALLBACK_H_
#define VARNEL_AGENT_KEYS_CUSTODY_CLIENT_SUPPLIED_KEY_CUSTODY_FALLBACK_H_

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/i_agent_private_key_store.h"
#include "shared/certificate/csr_subject.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/agent_key_generation_result.h"
#include "shared/keys/certificate_key_algorithm_kind.h"

namespace Varnel::Agent::Keys {

class ClientSuppliedKeyCustodyFallback {
 public:
  static constexpr std::string_view kNoTier = "No key custody tier on this host can store the requested key algorithm.";
  static constexpr std::string_view kGenericFailure = "Client-supplied key generation failed.";
  static constexpr std::string_view kBlankDetail = "Key custody requirements could not be met on this host.";

  struct GenerationAttempt {
    bool Succeeded = false;
    std::optional<Shared::Keys::AgentKeyGenerationResult> Generated;
    std::optional<Shared::Keys::AgentKeyCustodyKind> Storage;
    std::optional<std::string> FailureReason;
    // The key did not land in the first candidate, or it is not an RSA key.
    bool UsedFallbackTier = false;
  };

  // Builds the store of one tier (AgentPrivateKeyStoreFactory::CreateForCustody
  // when empty).
  using StoreFactory = std::function<std::unique_ptr<IAgentPrivateKeyStore>(
      const Shared::Configuration::ClientConfig&, const Shared::Configuration::ClientCertificateRule*,
      Shared::Keys::AgentKeyCustodyKind)>;

  // `candidates` from AgentKeyCustodyProbe::BuildClientSuppliedCustodyCandidates;
  // `subject` the merged CSR subject. The key is staged under `object_label`.
  static GenerationAttempt TryGenerate(const Shared::Configuration::ClientConfig& config,
                                       const Shared::Configuration::ClientCertificateRule* rule,
                                       const std::vector<Shared::Keys::AgentKeyCustodyKind>& candidates,
                                       std::string_view object_label, std::string_view primary_dns_name,
                                       const std::vector<std::string>& dns_names,
                                       Shared::Keys::CertificateKeyAlgorithmKind algorithm,
                                       const Shared::Certificate::ClientCsrSubjectOptions& subject,
                                       const StoreFactory& create_store = {});

  // "<tier word>: <detail trimmed>", kBlankDetail for a blank detail.
  static std::string FormatTierFailure(Shared::Keys::AgentKeyCustodyKind tier, std::string_view detail);
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_CUSTODY_CLIENT_SUPPLIED_KEY_CUSTODY_FALLBACK_H_

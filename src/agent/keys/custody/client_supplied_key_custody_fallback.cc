/*
 * Generates a client-supplied certificate key by walking the candidate tiers in order and
 * returning the first tier whose store generates it. Each store comes from the injected factory
 * or, when that is empty, from AgentPrivateKeyStoreFactory. A refused or failed tier adds one
 * sentence to a reason list; all sentences are joined with spaces when no tier succeeds. An error
 * of any other kind leaves the loop and discards the collected reasons.
 */
#include "agent/keys/custody/client_supplied_key_custody_fallback.h"

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/custody/agent_key_custody_probe.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Diagnostics::ErrorKind;
using Shared::Keys::AgentKeyCustodyKind;

// The sentence of a tier whose store refuses the algorithm.
constexpr std::string_view kTpmRsaOnly = "TPM key storage supports RSA-2048 and RSA-4096 only in this release.";

}  // namespace

// Prefixes the tier's config word to the trimmed detail. For example, SoftwareSealed with "
// reason. " gives "software_sealed: reason.", and a detail of only whitespace is replaced by
// kBlankDetail.
std::string ClientSuppliedKeyCustodyFallback::FormatTierFailure(AgentKeyCustodyKind tier, std::string_view detail) {
  const std::string_view trimmed = Shared::Base::Trim(detail);
  return Shared::Keys::AgentKeyCustodyResolver::ToConfigValue(tier) + ": " +
         std::string(trimmed.empty() ? kBlankDetail : trimmed);
}

ClientSuppliedKeyCustodyFallback::GenerationAttempt ClientSuppliedKeyCustodyFallback::TryGenerate(
    const Shared::Configuration::ClientConfig& config, const Shared::Configuration::ClientCertificateRule* rule,
    const std::vector<AgentKeyCustodyKind>& candidates, std::string_view object_label,
    std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
    Shared::Keys::CertificateKeyAlgorithmKind algorithm, const Shared::Certificate::ClientCsrSubjectOptions& subject,
    const StoreFactory& create_store) {
  GenerationAttempt attempt;
  // An empty list returns kNoTier without building any store.
  if (candidates.empty()) {
    attempt.FailureReason = std::string(kNoTier);
    return attempt;
  }
  // Asks the Tpm tier's rule only to learn whether the key is RSA; UsedFallbackTier needs that
  // below.
  const bool rsa = AgentKeyCustodyProbe::TierSupportsClientSuppliedAlgorithm(AgentKeyCustodyKind::Tpm, algorithm);
  std::vector<std::string> reasons;
  for (std::size_t index = 0; index < candidates.size(); ++index) {
    const AgentKeyCustodyKind tier = candidates[index];
    // The tier's algorithm rules are checked before a key is generated, so a
    // key never lands in a store that cannot keep it.
    if (!AgentKeyCustodyProbe::TierSupportsClientSuppliedAlgorithm(tier, algorithm)) {
      // Only the Tpm tier refuses an algorithm, so the TPM sentence is the one recorded.
      reasons.push_back(FormatTierFailure(tier, kTpmRsaOnly));
      continue;
    }
    try {
      std::unique_ptr<IAgentPrivateKeyStore> store =
          create_store ? create_store(config, rule, tier)
                       : AgentPrivateKeyStoreFactory::CreateForCustody(config, rule, tier);
      Shared::Keys::AgentKeyGenerationResult generated =
          store->GenerateClientSuppliedKey(object_label, primary_dns_name, dns_names, algorithm, subject);
      attempt.Succeeded = true;
      attempt.Generated = std::move(generated);
      attempt.Storage = tier;
      // Both a later index and a non-RSA key count as fallback. An ECDSA key stored by the first
      // candidate is still reported as UsedFallbackTier.
      attempt.UsedFallbackTier = !rsa || index != 0;
      return attempt;
    } catch (const Shared::Diagnostics::Pkcs11Error& error) {
      reasons.push_back(FormatTierFailure(tier, Tpm::TpmPkcs11Availability::DescribePkcs11Failure(error)));
    } catch (const Shared::Diagnostics::Error& error) {
      // Anything other than not-supported or invalid-state, such as an I/O error, propagates to
      // the caller.
      if (error.Kind() != ErrorKind::kNotSupported && error.Kind() != ErrorKind::kInvalidState) throw;
      reasons.push_back(FormatTierFailure(tier, error.Message()));
    }
  }
  std::string joined;
  // Sentences keep candidate order, separated by one space, e.g. "tpm: … tpm_wrapped_disk: …
  // software_sealed: …".
  for (const auto& reason : reasons) joined += (joined.empty() ? "" : " ") + reason;
  attempt.FailureReason = joined.empty() ? std::string(kGenericFailure) : joined;
  return attempt;
}

}  // namespace Varnel::Agent::Keys

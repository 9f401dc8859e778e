/*
 * Works out which key custody tiers a host can offer. Probe reports TPM PKCS#11 and TPM sealing
 * capability, with the two values equal in every branch. It gets them either by opening the
 * in-memory token or by checking the TPM device, the module and the token store.
 * BuildCapabilityOrderedTiers turns those capabilities and a minimum into an ordered list that
 * always ends with SoftwareSealed. BuildClientSuppliedCustodyCandidates narrows that list by the
 * certificate's custody, the key algorithm, the requirement and whether the install secret exists.
 * System() builds the default host once, with a readiness object and a room check.
 */
#include "agent/keys/custody/agent_key_custody_probe.h"

#include <algorithm>
#include <exception>
#include <string>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "agent/keys/tpm_capacity_probe.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::CertificateKeyAlgorithmKind;
using Shared::Keys::CertificateKeyCustodyKind;
using Shared::Keys::CertificateKeyCustodyResolution;

bool IsRsa(CertificateKeyAlgorithmKind algorithm) {
  return CertificateKeyCustodyResolution::TpmPkcs11ObjectTierSupportsKeyAlgorithm(algorithm);
}

}  // namespace

const AgentKeyCustodyHost& AgentKeyCustodyHost::System() {
  // The host is allocated on the first call and is never freed here, so the returned reference
  // stays valid for the rest of the process. Static initialisation runs once even when the first
  // calls are concurrent.
  static const AgentKeyCustodyHost* const host = [] {
    auto* made = new AgentKeyCustodyHost{AgentKeyStoreHost::System(), std::make_shared<Tpm::TpmDeviceProbe>(),
                                         nullptr, nullptr};
    auto readiness = std::make_shared<Tpm::TpmPkcs11Availability>(
        Tpm::TpmPkcs11Availability::SystemHost([](const Shared::Configuration::ClientConfig& config) {
          return AgentPrivateKeyStoreFactory::ShouldUseMockModule(config);
        }));
    made->Readiness = readiness;
    // A store that cannot be prepared counts as having no room; otherwise the answer comes from
    // the token's free private memory.
    made->HasNoRoomForNewPkcs11Key = [readiness](const Shared::Configuration::ClientConfig& config) {
      std::string ignored;
      if (!readiness->TryPrepare(config, ignored)) return true;
      return Tpm::TpmCapacityProbe::CapturePkcs11PrivateMemory(config).HasNoFreePrivateMemory();
    };
    return made;
  }();
  return *host;
}

AgentKeyCustodyProbe::Capabilities AgentKeyCustodyProbe::Probe(const Shared::Configuration::ClientConfig& config,
                                                               const AgentKeyCustodyHost& host) {
  // Only the environment switch selects the in-memory token here; a module path naming the mock
  // falls through to the device checks.
  if (AgentPrivateKeyStoreFactory::ShouldUseMockModule(config, host.Keys)) {
    // The in-memory token stands in for the TPM: report whether it opens.
    const bool usable = Tpm::TpmPkcs11AccessGate::Run([&] {
      try {
        auto token = AgentPrivateKeyStoreFactory::CreatePkcs11Library(config, host.Keys);
        token->Initialize();
        token->CloseSession(token->OpenSession());
        return true;
      } catch (const std::exception&) {
        return false;
      }
    });
    return {usable, usable};
  }
  // A missing device probe, or any access result other than Available, gives default capabilities.
  if (!host.Device || host.Device->ProbeTpmDeviceAccess() != Tpm::TpmDeviceAccessKind::Available) return {};
  // Both the TPM object tier and TPM sealing go through the PKCS#11 module.
  const bool module_present = host.Readiness && !host.Readiness->DescribeMissingModule(config).has_value();
  if (!module_present) return {};
  // Under TPM custody the agent's own token store must be ready too; the
  // check only lists (it never creates, repairs or moves a store).
  const auto* availability = dynamic_cast<const Tpm::TpmPkcs11Availability*>(host.Readiness.get());
  std::string ignored;
  const bool store_ready = availability == nullptr || availability->TryCheckReady(config, ignored);
  return {store_ready, store_ready};
}

std::vector<AgentKeyCustodyKind> AgentKeyCustodyProbe::BuildCapabilityOrderedTiers(
    const Shared::Configuration::ClientConfig& config, CertificateKeyCustodyKind effective_minimum,
    const Capabilities& capabilities, const AgentKeyCustodyHost& host) {
  std::vector<AgentKeyCustodyKind> tiers;
  // The TPM object tier is considered only when the minimum is TpmRequired or TpmPreferred.
  const bool tpm_minimum = effective_minimum == CertificateKeyCustodyKind::TpmRequired ||
                           effective_minimum == CertificateKeyCustodyKind::TpmPreferred;
  if (tpm_minimum && capabilities.TpmPkcs11Available) {
    // An unset room callback makes the expression false, so Tpm is offered; the initial true only
    // stays when the callback throws. For example, TpmPreferred with both capabilities and room
    // gives Tpm, TpmWrappedDisk, SoftwareSealed.
    bool no_room = true;
    try {
      no_room = host.HasNoRoomForNewPkcs11Key && host.HasNoRoomForNewPkcs11Key(config);
    } catch (const std::exception&) {
      // A token whose room cannot be read cannot take the key either; the
      // other tiers still get their turn.
      no_room = true;
    }
    if (!no_room) tiers.push_back(AgentKeyCustodyKind::Tpm);
  }
  if (capabilities.TpmPkcs11Available || capabilities.TpmSealAvailable) {
    tiers.push_back(AgentKeyCustodyKind::TpmWrappedDisk);
  }
  // SoftwareSealed is always last, so the list is never empty.
  tiers.push_back(AgentKeyCustodyKind::SoftwareSealed);
  return tiers;
}

std::vector<AgentKeyCustodyKind> AgentKeyCustodyProbe::BuildClientSuppliedCustodyCandidates(
    const Shared::Configuration::ClientConfig& config, const Shared::Configuration::ClientCertificateRule* rule,
    std::optional<CertificateKeyCustodyKind> requirement, CertificateKeyAlgorithmKind algorithm,
    const Capabilities& capabilities, const AgentKeyCustodyHost& host) {
  const AgentKeyCustodyKind custody = Shared::Keys::AgentKeyCustodyResolver::ResolveForCertificate(config, rule);
  // A missing requirement is treated as Either before merging.
  const CertificateKeyCustodyKind minimum = CertificateKeyCustodyResolution::MergeKeyCustodyRequirements(
      requirement.value_or(CertificateKeyCustodyKind::Either), CertificateKeyCustodyKind::Either);

  std::vector<AgentKeyCustodyKind> tiers;
  // SoftwareSealed custody allows only that tier. TpmWrappedDisk custody keeps the capability
  // order but drops SoftwareSealed.
  if (custody == AgentKeyCustodyKind::SoftwareSealed) {
    tiers = {AgentKeyCustodyKind::SoftwareSealed};
  } else {
    tiers = BuildCapabilityOrderedTiers(config, minimum, capabilities, host);
    if (custody == AgentKeyCustodyKind::TpmWrappedDisk) std::erase(tiers, AgentKeyCustodyKind::SoftwareSealed);
  }
  const bool secret = IsInstallSecretAvailable(config, host);
  std::vector<AgentKeyCustodyKind> candidates;
  for (AgentKeyCustodyKind tier : tiers) {
    if (!TierSupportsClientSuppliedAlgorithm(tier, algorithm)) continue;
    if (!TierAllowedForRequirement(tier, minimum, algorithm)) continue;
    // A software-sealed key needs the install secret, so without it that tier is skipped.
    if (tier == AgentKeyCustodyKind::SoftwareSealed && !secret) continue;
    // Later duplicates are dropped and the first-seen order is kept.
    if (std::find(candidates.begin(), candidates.end(), tier) == candidates.end()) candidates.push_back(tier);
  }
  return candidates;
}

bool AgentKeyCustodyProbe::TierSupportsClientSuppliedAlgorithm(AgentKeyCustodyKind tier,
                                                               CertificateKeyAlgorithmKind algorithm) {
  // Only the Tpm tier restricts the algorithm; every other tier takes any algorithm.
  return tier != AgentKeyCustodyKind::Tpm || IsRsa(algorithm);
}

bool AgentKeyCustodyProbe::TierAllowedForRequirement(AgentKeyCustodyKind tier, CertificateKeyCustodyKind requirement,
                                                     CertificateKeyAlgorithmKind algorithm) {
  // When the general rule refuses, a non-RSA key still gets one exception. For example, an ECDSA
  // key with requirement TpmWrappedDisk may use SoftwareSealed, while an RSA key in the same case
  // is refused.
  if (CertificateKeyCustodyResolution::AgentTierSatisfiesRequirement(tier, requirement)) return true;
  if (IsRsa(algorithm)) return false;
  return requirement == CertificateKeyCustodyKind::TpmWrappedDisk && tier == AgentKeyCustodyKind::SoftwareSealed;
}

bool AgentKeyCustodyProbe::IsInstallSecretAvailable(const Shared::Configuration::ClientConfig& config,
                                                    const AgentKeyCustodyHost& host) {
  // The install secret path comes from the config, and the host's Identity answers whether the
  // secret is there.
  return host.Keys.Identity.IsInstallSecretAvailable(
      Shared::Configuration::AgentIdentityPathResolver::ResolveInstallSecretPath(config));
}

}  // namespace Varnel::Agent::Keys

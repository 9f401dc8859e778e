/*
 * Decides whether a synced certificate has a private key the agent can use by trying key sources
 * from cheapest to costliest: deploy-directory and key-storage files first, then the identity
 * certificate and TPM token probes. HasUsablePrivateKey runs every source;
 * IsMissingLocalPrivateKeyForSyncedCertificate answers first from a PEM key and from whether a
 * leaf loads, then runs the rest without the PEM step. Probes go through
 * TpmPkcs11DeployableKeyProbe with the caller's AgentKeyStoreHost. A probe that cannot run counts
 * as no key, except against an existing TPM reference, which stands. The assigned labels only
 * change the default object label used by the sealed-file and client-supplied steps.
 */
#include "agent/sync/deployable_private_key_availability.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "agent/sync/agent_certificate_dns_matcher.h"
#include "agent/sync/deploy_key_names.h"
#include "agent/sync/tpm_pkcs11_deployable_key_probe.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::AgentIdentityLayout;
using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Configuration::ClientCertificateRule;
using Shared::Configuration::ClientConfig;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentPrivateKeyReference;

// Follows links; any error counts as missing.
bool FileExists(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::optional<AgentPrivateKeyReference> TryReadReference(const fs::path& path) {
  return DeployKeyNames::TryReadReference(path);
}

// The sidecar alone or the blob alone does not count.
bool BothTpmWrapFiles(const fs::path& directory) {
  return FileExists(directory / DeployKeyNames::kTpmWrapSidecarFileName) &&
         FileExists(directory / DeployKeyNames::kTpmWrapBlobFileName);
}

// The key-reference files that may name a certificate's TPM object.
std::vector<fs::path> TpmReferenceCandidates(const fs::path& directory, const fs::path& keys,
                                             std::string_view primary_dns_name, const ClientCertificateRule* rule) {
  std::string directory_label = DeployKeyNames::DirectoryLabel(primary_dns_name);
  // Tried in this order: the deploy directory's reference, the label's subdirectory in key
  // storage, then a label-named file beside it; duplicates are harmless since the first usable one
  // wins.
  std::vector<fs::path> paths{directory / DeployKeyNames::kKeyReferenceFileName,
                              keys / directory_label / DeployKeyNames::kKeyReferenceFileName,
                              keys / (directory_label + ".keyref")};
  for (const char* type : {"privkey", "key"}) {
    if (auto name = DeployKeyNames::RuleFileName(rule, type)) {
      // Rule names pass through Normalize here, unlike the plain joins FindPemPrivateKey uses.
      paths.push_back(directory / Shared::Keys::AgentPrivateKeyReferencePath::Normalize(*name));
    }
  }
  return paths;
}

bool ObjectVanished(const ClientConfig& config, const std::string& label, const Keys::AgentKeyStoreHost& host) {
  std::optional<TpmPkcs11DeployableKeyProbe::Result> result;
  std::string skip_reason;
  bool ran = TpmPkcs11DeployableKeyProbe::TryProbeObject(config, label, result, skip_reason, host);
  // Only a token that was searched and lacks the object says so; a token
  // that cannot be reached right now leaves the reference standing.
  return ran && skip_reason.empty() && result && !result->Found;
}

// The identity key serves when its certificate lists the DNS name or shares the leaf's public key;
// it is present when client.keyref reads (any storage) or, under global Tpm custody, when the
// "agent-identity" object is found. Without a readable agent.crt the answer is false.
bool IdentityKeyServes(const ClientConfig& config, std::string_view primary_dns_name,
                       const std::optional<Shared::Crypto::X509Certificate>& leaf, const Keys::AgentKeyStoreHost& host) {
  fs::path identity(AgentIdentityPathResolver::ResolveIdentityPath(config));
  auto identity_certificate = AgentCertificateDnsMatcher::TryLoadLeafCertificateFromPemFile(identity / "agent.crt");
  if (!identity_certificate) return false;
  bool serves = AgentCertificateDnsMatcher::CertificateContainsDnsName(*identity_certificate, primary_dns_name) ||
                (leaf && leaf->PublicKeySpkiDer() == identity_certificate->PublicKeySpkiDer());
  if (!serves) return false;
  if (TryReadReference(identity / "client.keyref")) return true;
  if (Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config) != AgentKeyCustodyKind::Tpm) return false;
  std::optional<TpmPkcs11DeployableKeyProbe::Result> result;
  std::string skip_reason;
  return TpmPkcs11DeployableKeyProbe::TryProbeObject(config, "agent-identity", result, skip_reason, host) && result &&
         result->Found;
}

bool LooksLikePem(const fs::path& path) {
  return Shared::Keys::AgentPrivateKeyReference::LooksLikePemPrivateKeyFile(path.string());
}

}  // namespace

bool DeployablePrivateKeyAvailability::IsClientSuppliedWord(std::string_view key_source) {
  // Trimmed and case-blind, so " Client_Supplied " matches.
  return Shared::Base::EqualsIgnoreCase(Shared::Base::Trim(key_source), "client_supplied");
}

bool DeployablePrivateKeyAvailability::IsServerGeneratedWord(std::string_view key_source) {
  return Shared::Base::EqualsIgnoreCase(Shared::Base::Trim(key_source), "server_generated");
}

fs::path DeployablePrivateKeyAvailability::FindPemPrivateKey(const fs::path& directory,
                                                            const ClientCertificateRule* rule) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) return {};
  // Rule names come first, "privkey" before "key"; a named file that does not look like PEM is
  // still met again in the scan below if its name fits.
  for (const char* type : {"privkey", "key"}) {
    if (auto name = DeployKeyNames::RuleFileName(rule, type)) {
      if (LooksLikePem(directory / *name)) return directory / *name;
    }
  }
  std::vector<fs::path> files;
  // A listing error stops the listing, and only the entries gathered before it are checked.
  // Listing order is unspecified, so with several candidates which path comes back is not fixed.
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    files.push_back(it->path());
  }
  for (const auto& path : files) {
    std::string name = path.filename().string();
    // For example "server-key.pem" and "PrivKey.PEM" are checked, "cert.pem" is not; an empty path
    // means none.
    if (!Shared::Base::EndsWithIgnoreCase(name, ".pem")) continue;
    if (!Shared::Base::ContainsIgnoreCase(name, "priv") && !Shared::Base::ContainsIgnoreCase(name, "key")) continue;
    if (LooksLikePem(path)) return path;
  }
  return {};
}

bool DeployablePrivateKeyAvailability::HasDeployablePemPrivateKey(const fs::path& directory,
                                                                  const ClientCertificateRule* rule) {
  std::error_code error;
  if (!fs::is_directory(directory, error)) return false;
  // Only one rule name counts here, "privkey" before "key", unlike FindPemPrivateKey, which tries
  // both.
  std::optional<std::string> named = DeployKeyNames::RuleFileName(rule, "privkey");
  if (!named) named = DeployKeyNames::RuleFileName(rule, "key");
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    // Meeting the named entry ends the scan with its own answer, even false, so unnamed .pem files
    // listed after it are never checked; whether others came first depends on listing order.
    if (named && name == *named) return LooksLikePem(it->path());
    if (!Shared::Base::EndsWithIgnoreCase(name, ".pem")) continue;
    if (!Shared::Base::ContainsIgnoreCase(name, "priv") && !Shared::Base::ContainsIgnoreCase(name, "key")) continue;
    if (LooksLikePem(it->path())) return true;
  }
  return false;
}

namespace {

// The sources in order; `look_for_pem` false skips the PEM source when the
// caller has just found none.
bool HasUsablePrivateKeyFrom(const ClientConfig& config, std::string_view primary_dns_name,
                             const ClientCertificateRule* rule, const fs::path& directory,
                             std::string_view manifest_key_source, const Keys::AgentKeyStoreHost& host,
                             const DeployKeyNames::AssignedLabels* key_labels, bool look_for_pem) {
  // Key storage holds the label subdirectories, the label-named references and the sealed key
  // files the steps below look for.
  fs::path keys(AgentIdentityPathResolver::ResolveCertificateStoragePath(config));
  std::string directory_label = DeployKeyNames::DirectoryLabel(primary_dns_name);

  // 1. TPM-wrapped copies.
  if (BothTpmWrapFiles(directory) || BothTpmWrapFiles(keys / directory_label)) return true;

  // 2. A TPM key reference whose object is still in the token.
  for (const auto& path : TpmReferenceCandidates(directory, keys, primary_dns_name, rule)) {
    auto reference = TryReadReference(path);
    // Only a reference with Tpm storage and a non-blank label counts; any other is skipped, not
    // failed.
    if (!reference || reference->Storage != AgentKeyCustodyKind::Tpm || Shared::Base::IsBlank(reference->ObjectLabel)) {
      continue;
    }
    // A vanished object moves on to the next candidate rather than deciding the answer.
    if (ObjectVanished(config, reference->ObjectLabel, host)) continue;
    return true;
  }

  // 3. Software-sealed material.
  std::optional<std::string> default_label = DeployKeyNames::TryObjectLabel(config, rule, primary_dns_name, key_labels);
  // The sealed reference is read under the name SoftwareSealed custody would give the key file,
  // and counts only when its sealed key file exists in key storage.
  auto sealed = TryReadReference(directory / DeployKeyNames::DeployKeyFileName(rule, AgentKeyCustodyKind::SoftwareSealed));
  if (sealed && sealed->Storage == AgentKeyCustodyKind::SoftwareSealed &&
      FileExists(AgentIdentityLayout::SealedKeyPath(keys.string(), sealed->ObjectLabel))) {
    return true;
  }
  // Without such a reference, the default label's sealed file is looked for directly.
  if (default_label && FileExists(AgentIdentityLayout::SealedKeyPath(keys.string(), *default_label))) return true;

  // 4. A PEM private key.
  if (look_for_pem && DeployablePrivateKeyAvailability::HasDeployablePemPrivateKey(directory, rule)) return true;

  // 5. The identity key serves this certificate.
  std::optional<Shared::Crypto::X509Certificate> leaf = AgentCertificateDnsMatcher::TryLoadSyncedLeafCertificate(directory, rule);
  // The leaf loaded here is reused by step 6; none loading still lets the DNS-name match serve.
  if (IdentityKeyServes(config, primary_dns_name, leaf, host)) return true;

  // 6. A TPM object bound to the deployed leaf.
  bool tpm_certificate = TpmPkcs11DeployableKeyProbe::ShouldProbeForClientSuppliedKey(config, rule);
  // Needs both a loaded leaf and a rule the probe says to search.
  if (leaf && tpm_certificate) {
    std::string label;
    std::optional<TpmPkcs11DeployableKeyProbe::Result> result;
    // The label and result found are not used; success alone answers.
    if (TpmPkcs11DeployableKeyProbe::TryFindTpmObjectLabelForCertificate(config, *leaf, label, result, host)) return true;
  }

  // 7. A client-supplied certificate's default object.
  if (DeployablePrivateKeyAvailability::IsClientSuppliedWord(manifest_key_source) && tpm_certificate && default_label) {
    // Only a probe that ran and found the default object counts; a skipped probe is a no.
    std::optional<TpmPkcs11DeployableKeyProbe::Result> result;
    std::string skip_reason;
    if (TpmPkcs11DeployableKeyProbe::TryProbeObject(config, *default_label, result, skip_reason, host) && result &&
        result->Found) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool DeployablePrivateKeyAvailability::HasUsablePrivateKey(const ClientConfig& config,
                                                           std::string_view primary_dns_name,
                                                           const ClientCertificateRule* rule, const fs::path& directory,
                                                           std::string_view manifest_key_source,
                                                           const Keys::AgentKeyStoreHost& host,
                                                           const DeployKeyNames::AssignedLabels* key_labels) {
  // `look_for_pem` is true: this caller has checked no PEM key itself.
  return HasUsablePrivateKeyFrom(config, primary_dns_name, rule, directory, manifest_key_source, host, key_labels, true);
}

bool DeployablePrivateKeyAvailability::IsMissingLocalPrivateKeyForSyncedCertificate(
    const ClientConfig& config, std::string_view primary_dns_name, const ClientCertificateRule* rule,
    const fs::path& directory, std::string_view manifest_key_source, const Keys::AgentKeyStoreHost& host,
    const DeployKeyNames::AssignedLabels* key_labels) {
  // A PEM key beside the certificate makes the key usable whatever the
  // leaf holds: the common case is answered from the directory alone,
  // without parsing the certificate every cycle.
  if (HasDeployablePemPrivateKey(directory, rule)) return false;
  // With no leaf there is no synced certificate to be missing a key.
  if (!AgentCertificateDnsMatcher::TryLoadSyncedLeafCertificate(directory, rule)) return false;
  // `look_for_pem` false skips step 4, which HasDeployablePemPrivateKey has just answered.
  return !HasUsablePrivateKeyFrom(config, primary_dns_name, rule, directory, manifest_key_source, host, key_labels,
                                  false);
}

}  // namespace Varnel::Agent::Sync

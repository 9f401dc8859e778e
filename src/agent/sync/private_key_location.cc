/*
 * Builds the one-line description of where a synced certificate's private key is held, and writes
 * a missing TPM deploy key reference for a client-supplied key. LogPrivateKeyLocation runs the
 * repair before TryDescribe, so a reference written by the repair is reported in the same call.
 * TryDescribe tries its cases in a fixed order (TPM-wrapped disk files, a TPM reference file, a
 * software-sealed reference or blob, then the resolver or a PEM key), and the first match supplies
 * the text. The resolver compares the synced leaf certificate with the agent identity certificate
 * and probes the TPM token. Nothing is kept between calls; every input comes from the
 * KeyLocationQuery.
 */
#include "agent/sync/private_key_location.h"

#include <optional>
#include <system_error>
#include <vector>

#include "agent/sync/agent_certificate_dns_matcher.h"
#include "agent/sync/deploy_key_names.h"
#include "agent/sync/deployable_private_key_availability.h"
#include "agent/sync/tpm_pkcs11_deployable_key_probe.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/tpm_wrapped_disk_sidecar.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::AgentIdentityLayout;
using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentPrivateKeyReference;
using Probe = TpmPkcs11DeployableKeyProbe;

// The error_code overload makes a missing or unreadable path yield false instead of throwing; a
// symlink counts when it leads to a regular file.
bool FileExists(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

std::optional<AgentPrivateKeyReference> TryReadReference(const fs::path& path) {
  return DeployKeyNames::TryReadReference(path);
}

// Paths in messages are shown relative to the current working directory when they lie below it.
std::string Show(const fs::path& path) { return AgentDeployableKeyLocationDiagnostics::FormatPath(path); }

fs::path KeysDirectory(const KeyLocationQuery& query) {
  return fs::path(AgentIdentityPathResolver::ResolveCertificateStoragePath(query.config));
}

fs::path IdentityDirectory(const KeyLocationQuery& query) {
  return fs::path(AgentIdentityPathResolver::ResolveIdentityPath(query.config));
}

// The file name depends on the rule and the custody kind, so TPM and software-sealed custody each
// have their own reference file in the deploy directory.
fs::path DeployReferencePath(const KeyLocationQuery& query, AgentKeyCustodyKind custody) {
  return query.directory / DeployKeyNames::DeployKeyFileName(query.rule, custody);
}

// The label configured for the rule when there is one, otherwise one derived from the primary DNS
// name.
std::string DefaultLabel(const KeyLocationQuery& query) {
  return DeployKeyNames::TryDefaultObjectLabel(query.config, query.rule, query.primary_dns_name)
      .value_or(DeployKeyNames::TpmSafeLabel(query.primary_dns_name));
}

// The reference files after the deploy reference of the TPM custody.
std::vector<fs::path> TpmReferenceTail(const KeyLocationQuery& query) {
  // Callers put their own first candidate before this list and take the first match, so the order
  // here is the order of precedence.
  fs::path keys = KeysDirectory(query);
  std::string directory_label = DeployKeyNames::DirectoryLabel(query.primary_dns_name);
  std::vector<fs::path> paths{query.directory / DeployKeyNames::kKeyReferenceFileName,
                              keys / directory_label / DeployKeyNames::kKeyReferenceFileName,
                              keys / (directory_label + ".keyref")};
  for (const char* type : {"privkey", "key"}) {
    // A rule-named file is added only when the rule names one for that type.
    if (auto name = DeployKeyNames::RuleFileName(query.rule, type)) {
      paths.push_back(query.directory / Shared::Keys::AgentPrivateKeyReferencePath::Normalize(*name));
    }
  }
  return paths;
}

// Each candidate is read first as a key reference and then as a TPM-wrapped sidecar; the first
// non-blank object label wins.
std::string ResolveObjectLabel(const KeyLocationQuery& query) {
  fs::path keys = KeysDirectory(query);
  std::string directory_label = DeployKeyNames::DirectoryLabel(query.primary_dns_name);
  for (const fs::path& path :
       {DeployReferencePath(query, AgentKeyCustodyKind::Tpm), DeployReferencePath(query, AgentKeyCustodyKind::SoftwareSealed),
        query.directory / DeployKeyNames::kTpmWrapSidecarFileName, keys / (directory_label + ".key.enc"),
        keys / directory_label / DeployKeyNames::kTpmWrapSidecarFileName}) {
    if (!FileExists(path)) continue;
    // A reference with a blank label falls through to the sidecar read of the same file instead of
    // ending the search.
    if (auto reference = TryReadReference(path); reference && !Shared::Base::IsBlank(reference->ObjectLabel)) {
      return reference->ObjectLabel;
    }
    Shared::Keys::TpmWrappedDiskSidecar sidecar;
    // A sidecar that cannot be read is passed over; its error text is not used.
    std::string error;
    if (Shared::Keys::TpmWrappedDiskSidecar::TryRead(path.string(), sidecar, error) &&
        !Shared::Base::IsBlank(sidecar.ObjectLabel)) {
      return sidecar.ObjectLabel;
    }
  }
  // When no candidate yields a label, the default label is used, so the result is never taken from
  // an unreadable file.
  return DefaultLabel(query);
}

bool IsIdentityReference(const AgentPrivateKeyReference& reference) {
  // Either the flag or the reserved label marks the identity key, so a reference without the flag
  // still counts.
  return reference.IsIdentityKey || reference.ObjectLabel == "agent-identity";
}

std::string TpmObjectDetail(std::string_view label, const std::optional<fs::path>& reference) {
  return "TPM object " + std::string(label) + (reference ? "; deploy ref " + Show(*reference) : "; deploy ref missing");
}

// The TPM-object detail naming the first reference that holds `label`.
std::string TpmObjectDetailWithReference(const KeyLocationQuery& query, const std::string& label) {
  // The identity key's reference is checked before the deploy-directory references.
  std::vector<fs::path> paths{IdentityDirectory(query) / "client.keyref"};
  for (auto& path : TpmReferenceTail(query)) paths.push_back(std::move(path));
  for (const auto& path : paths) {
    // Only an exact label match counts; without one the detail reports the deploy reference as
    // missing.
    if (auto reference = TryReadReference(path); reference && reference->ObjectLabel == label) {
      return TpmObjectDetail(label, path);
    }
  }
  return TpmObjectDetail(label, std::nullopt);
}

}  // namespace

// For example, with working directory "/srv/app/", "/srv/app/keys/a.pem" becomes "./keys/a.pem"
// and "/srv/app" becomes ".", while "/srv/application/x" is unchanged because the character after
// the prefix must be '/'.
std::string AgentDeployableKeyLocationDiagnostics::FormatPath(const fs::path& path, const fs::path& working_directory) {
  std::string text = path.string();
  if (Shared::Base::IsBlank(text)) return text;
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::string cwd = working_directory.string();
  while (cwd.size() > 1 && cwd.back() == '/') cwd.pop_back();
  // An empty working directory leaves the path as it is, apart from the slash conversion and
  // without trimming.
  if (cwd.empty()) return text;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == cwd) return ".";
  // A root working directory never shortens a path; otherwise every absolute path would be shown
  // with "." in front.
  if (cwd != "/" && text.size() > cwd.size() && text.compare(0, cwd.size(), cwd) == 0 && text[cwd.size()] == '/') {
    return "." + text.substr(cwd.size());
  }
  return text;
}

std::string AgentDeployableKeyLocationDiagnostics::FormatPath(const fs::path& path) {
  std::error_code error;
  // If the working directory cannot be read, an empty one is passed, which leaves paths absolute.
  fs::path cwd = fs::current_path(error);
  return FormatPath(path, error ? fs::path() : cwd);
}

bool DeployablePrivateKeyLocationResolver::TryResolve(const KeyLocationQuery& query, std::string& message) {
  // Cleared so that a false result leaves no stale text.
  message.clear();
  // Without a synced leaf certificate, the identity and TPM-object steps are skipped.
  auto leaf = AgentCertificateDnsMatcher::TryLoadSyncedLeafCertificate(query.directory, query.rule);

  // 1. The identity key.
  fs::path identity_reference = IdentityDirectory(query) / "client.keyref";
  auto identity_certificate =
      AgentCertificateDnsMatcher::TryLoadLeafCertificateFromPemFile(IdentityDirectory(query) / "agent.crt");
  // The certificate serves the identity key when both carry the same public key; the label falls
  // back to "agent-identity" when the reference is missing or blank.
  if (identity_certificate && leaf && identity_certificate->PublicKeySpkiDer() == leaf->PublicKeySpkiDer()) {
    auto reference = TryReadReference(identity_reference);
    std::string label = reference && !Shared::Base::IsBlank(reference->ObjectLabel) ? reference->ObjectLabel
                                                                                    : std::string("agent-identity");
    message = "agent identity TPM object " + label + "; ref " + Show(identity_reference);
    return true;
  }

  // 2. A TPM object bound to the leaf.
  bool tpm_certificate = Probe::ShouldProbeForClientSuppliedKey(query.config, query.rule);
  if (leaf && tpm_certificate) {
    std::string label;
    std::optional<Probe::Result> result;
    // The probe result is not needed here; only the label found for the certificate is used.
    if (Probe::TryFindTpmObjectLabelForCertificate(query.config, *leaf, label, result, query.host)) {
      message = TpmObjectDetailWithReference(query, label);
      return true;
    }
  }

  // 3. A client-supplied key's default object, or a token without it.
  if (!DeployablePrivateKeyAvailability::IsClientSuppliedWord(query.manifest_key_source)) return false;
  std::string skip_reason;
  if (tpm_certificate) {
    std::optional<Probe::Result> result;
    std::string label = DefaultLabel(query);
    // A true return from the probe is not enough: the result must be present and report the object
    // as found.
    if (Probe::TryProbeObject(query.config, label, result, skip_reason, query.host) && result && result->Found) {
      message = TpmObjectDetailWithReference(query, label);
      return true;
    }
  }
  std::vector<std::string> labels;
  // If the token can list its private keys, the "not found" text is returned with true, so true
  // does not mean that a key was found.
  if (Probe::TryListPrivateKeyLabels(query.config, labels, skip_reason, query.host)) {
    message = "not found for " + std::string(query.primary_dns_name) +
              " (no TPM object, sealed blob, or PEM for this certificate)";
    return true;
  }
  return false;
}

bool AgentDeployableKeyLocationDiagnostics::TryDescribe(const KeyLocationQuery& query, std::string& message) {
  message.clear();
  // Returns false for a blank DNS name before touching the disk.
  if (Shared::Base::IsBlank(query.primary_dns_name)) return false;
  fs::path keys = KeysDirectory(query);
  std::string label = ResolveObjectLabel(query);
  // The wrap directory is named after the sanitized label resolved from the reference and sidecar
  // files.
  fs::path wrap_directory = keys / AgentIdentityLayout::SanitizeLabel(label);

  // TPM-wrapped disk.
  auto pick = [&](std::string_view name) {
    fs::path local = query.directory / name;
    // Each file is looked for in the deploy directory first, so the blob and the metadata may be
    // shown from different directories.
    return FileExists(local) ? local : wrap_directory / name;
  };
  auto both = [](const fs::path& directory) {
    // A directory counts only when it holds both the sidecar and the blob.
    return FileExists(directory / DeployKeyNames::kTpmWrapSidecarFileName) &&
           FileExists(directory / DeployKeyNames::kTpmWrapBlobFileName);
  };
  if (both(query.directory) || both(wrap_directory)) {
    message = "TPM-wrapped disk; encrypted key " + Show(pick(DeployKeyNames::kTpmWrapBlobFileName)) +
              "; metadata " + Show(pick(DeployKeyNames::kTpmWrapSidecarFileName));
    return true;
  }

  // A TPM key reference.
  std::vector<fs::path> references{DeployReferencePath(query, AgentKeyCustodyKind::Tpm)};
  for (auto& path : TpmReferenceTail(query)) references.push_back(std::move(path));
  for (const auto& path : references) {
    auto reference = TryReadReference(path);
    // References whose storage is not TPM, such as a software-sealed one under a generic name, are
    // skipped so the later cases can report them.
    if (!reference || reference->Storage != AgentKeyCustodyKind::Tpm) continue;
    if (IsIdentityReference(*reference)) {
      std::string shown = Shared::Base::IsBlank(reference->ObjectLabel) ? "agent-identity" : reference->ObjectLabel;
      message = "agent identity TPM object " + shown + "; ref " + Show(path);
    } else {
      std::string shown = Shared::Base::IsBlank(reference->ObjectLabel) ? "(missing)" : reference->ObjectLabel;
      message = TpmObjectDetail(shown, path);
    }
    return true;
  }

  // Software-sealed.
  fs::path sealed_reference = DeployReferencePath(query, AgentKeyCustodyKind::SoftwareSealed);
  auto sealed = TryReadReference(sealed_reference);
  // The blob path comes from the label stored in the sealed reference, not from the resolved
  // label.
  if (sealed && sealed->Storage == AgentKeyCustodyKind::SoftwareSealed) {
    message = "software sealed; reference " + Show(sealed_reference) + "; blob " +
              Show(AgentIdentityLayout::SealedKeyPath(keys.string(), sealed->ObjectLabel));
    return true;
  }
  // A sealed blob found under the resolved label is reported even without its reference file.
  fs::path blob(AgentIdentityLayout::SealedKeyPath(keys.string(), label));
  if (FileExists(blob)) {
    message = "software sealed; reference " +
              (FileExists(sealed_reference) ? Show(sealed_reference) : std::string("(reference file missing)")) +
              "; blob " + Show(blob);
    return true;
  }

  // Otherwise a PEM key, or a client-supplied key found by its object.
  if (!DeployablePrivateKeyAvailability::IsServerGeneratedWord(query.manifest_key_source)) {
    std::string resolved;
    if (DeployablePrivateKeyAvailability::IsClientSuppliedWord(query.manifest_key_source) &&
        DeployablePrivateKeyLocationResolver::TryResolve(query, resolved)) {
      message = resolved;
      return true;
    }
    if (!DeployablePrivateKeyAvailability::HasDeployablePemPrivateKey(query.directory, query.rule)) return false;
  }
  fs::path pem = DeployablePrivateKeyAvailability::FindPemPrivateKey(query.directory, query.rule);
  message = pem.empty() ? std::string("server-generated PEM not on disk (sync privkey from varnel)")
                        : "server-generated PEM at " + Show(pem);
  return true;
}

void AgentDeployableKeyLocationDiagnostics::LogPrivateKeyLocation(Shared::Diagnostics::ILogger& logger,
                                                                  std::string_view prefix,
                                                                  const KeyLocationQuery& query) {
  AgentDeployableKeyReferenceRepair::TryEnsureTpmDeployKeyRef(query, logger);
  std::string detail;
  // Nothing is logged when no case applies.
  if (TryDescribe(query, detail)) {
    logger.LogInformation("{Prefix}: {Domain} private key: {Detail}", prefix, query.primary_dns_name, detail);
  }
}

bool AgentDeployableKeyReferenceRepair::TryEnsureTpmDeployKeyRef(const KeyLocationQuery& query,
                                                                 Shared::Diagnostics::ILogger& logger) {
  // The repair applies only to a client-supplied key whose rule calls for a TPM probe.
  if (!DeployablePrivateKeyAvailability::IsClientSuppliedWord(query.manifest_key_source) ||
      !Probe::ShouldProbeForClientSuppliedKey(query.config, query.rule)) {
    return false;
  }
  fs::path path = DeployReferencePath(query, AgentKeyCustodyKind::Tpm);
  // symlink_status makes any existing entry, including a dangling symlink, count as present, so
  // nothing is overwritten.
  if (fs::exists(fs::symlink_status(path))) return false;

  std::string label;
  // The configured token label is used unless a probe reports the token where the object was
  // found.
  std::string token = Shared::Keys::AgentKeyCustodyResolver::ResolveTpmTokenLabel(query.config);
  std::optional<Probe::Result> result;
  std::string skip_reason;
  std::optional<std::string> default_label =
      DeployKeyNames::TryDefaultObjectLabel(query.config, query.rule, query.primary_dns_name);
  // The rule's default object label is probed first; if it is not found, the object is searched
  // for by the synced leaf certificate.
  if (default_label && Probe::TryProbeObject(query.config, *default_label, result, skip_reason, query.host) && result &&
      result->Found) {
    label = *default_label;
    token = result->TokenLabel;
  } else if (auto leaf = AgentCertificateDnsMatcher::TryLoadSyncedLeafCertificate(query.directory, query.rule);
             leaf && Probe::TryFindTpmObjectLabelForCertificate(query.config, *leaf, label, result, query.host)) {
    token = result->TokenLabel;
  } else {
    return false;
  }

  AgentPrivateKeyReference reference;
  reference.Version = 1;
  reference.Storage = AgentKeyCustodyKind::Tpm;
  reference.TokenLabel = token;
  reference.ObjectLabel = label;
  // The algorithm is written as "rsa_2048" for any object found.
  reference.Algorithm = "rsa_2048";
  reference.IsIdentityKey = false;
  try {
    Shared::Keys::AgentPrivateKeyReferenceFile::Write(path.string(), reference);
  } catch (const Shared::Diagnostics::IoError&) {
    logger.LogWarning("sync: {Domain} could not create deploy key reference at {Path}", query.primary_dns_name,
                      Show(path));
    return false;
  }
  logger.LogInformation("sync: {Domain} created deploy key reference {Path} for TPM object {Label}",
                        query.primary_dns_name, Show(path), label);
  return true;
}

}  // namespace Varnel::Agent::Sync

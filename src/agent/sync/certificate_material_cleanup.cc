/*
 * Removes the local material of certificates this host no longer holds, and records what a sync
 * deployed so that removal stays bounded to it. WithdrawStaleMaterial gathers candidate names,
 * decides each with ShouldWithdrawLocalMaterial, collects every key label still mapped to by a
 * name that stays, and only then calls TryWithdraw for each name to go. TryWithdraw destroys
 * unprotected keys, discards a staged key, deletes recorded files, then drops the record and an
 * empty directory. RecordDeployedMaterial writes the record the other methods read, so a file
 * never recorded is never deleted here; every path comes from the injected resolver.
 */
#include "agent/sync/certificate_material_cleanup.h"

#include <algorithm>
#include <system_error>

#include "agent/integrations/openssl_pkcs11_config_writer.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/sync/deploy_key_names.h"
#include "agent/sync/deployed_material_record.h"
#include "agent/sync/staged_certificate_key.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/tpm_wrapped_disk_sidecar.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Configuration::ClientCertificateRule;
using Shared::Diagnostics::ErrorKind;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;

// symlink_status does not follow links, so a symlink counts as neither a file nor a directory
// here, and any error counts as false.
bool IsRegularFile(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

bool IsDirectory(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(fs::symlink_status(path, error));
}

// The recorded files of a directory that still exist.
std::vector<std::string> ExistingRecordedFiles(const fs::path& directory) {
  std::vector<std::string> names;
  for (auto& name : DeployedMaterialRecord::Read(directory).value_or(std::vector<std::string>{})) {
    if (IsRegularFile(directory / name)) names.push_back(std::move(name));
  }
  return names;
}

// Nothing for an unreadable reference, one for the identity key, or one with a blank label.
std::optional<std::string> ReferenceLabel(const fs::path& path) {
  auto reference = DeployKeyNames::TryReadReference(path);
  if (!reference || reference->IsIdentityKey || Shared::Base::IsBlank(reference->ObjectLabel)) return std::nullopt;
  return reference->ObjectLabel;
}

std::optional<std::string> SidecarLabel(const fs::path& path) {
  Shared::Keys::TpmWrappedDiskSidecar sidecar;
  std::string error;
  if (!Shared::Keys::TpmWrappedDiskSidecar::TryRead(path.string(), sidecar, error)) return std::nullopt;
  if (sidecar.IsIdentityKey || Shared::Base::IsBlank(sidecar.ObjectLabel)) return std::nullopt;
  return sidecar.ObjectLabel;
}

void AddLabel(std::vector<std::string>& labels, std::optional<std::string> label) {
  if (!label || DeployKeyNames::IsNonDeployableTpmObjectLabel(*label)) return;
  // Duplicates are found by exact, case-sensitive comparison; reserved labels never enter the
  // list.
  if (std::find(labels.begin(), labels.end(), *label) == labels.end()) labels.push_back(std::move(*label));
}

}  // namespace

CertificateMaterialCleanup::CertificateMaterialCleanup(const Shared::Configuration::ClientConfig& config,
                                                       Shared::Diagnostics::ILogger& logger,
                                                       Keys::AgentKeyStoreHost key_host,
                                                       DestinationDirResolver resolve_destination_dir)
    : config_(config),
      logger_(logger),
      key_host_(std::move(key_host)),
      resolve_destination_dir_(std::move(resolve_destination_dir)) {}

// Worked cases: no local material never withdraws; no row always withdraws; a demanded replacement
// without Issue withdraws even when download is allowed; otherwise any of download, issuance in
// progress or re-key keeps it, so a row allowing only issue is withdrawn.
bool CertificateMaterialCleanup::ShouldWithdrawLocalMaterial(const ManifestEntry* entry, bool local_material_exists) {
  if (!local_material_exists) return false;
  if (entry == nullptr) return true;
  // A replacement the server lets this host issue is deployed over the old
  // material later in the cycle; until then the old pair keeps working.
  if (entry->ReplacementRequired && !entry->AllowedIssue) return true;
  return !(entry->AllowedDownload || entry->IssuanceInProgress || entry->RekeyRequired);
}

CertificateMaterialCleanup::NameSet CertificateMaterialCleanup::DiscoverWithdrawCandidateDnsNames(
    const ManifestByDns& manifest, const RulesByDns& rules) const {
  NameSet names;
  // NameSet ignores case, so "A.test" in the manifest and "a.test" in the rules are one candidate.
  for (const auto& [name, row] : manifest.Entries()) names.insert(name);
  for (const auto& [name, rule] : rules.Entries()) names.insert(name);
  std::string storage = AgentIdentityPathResolver::ResolveCertificateStoragePath(config_);
  if (Shared::Base::IsBlank(storage) || !IsDirectory(storage)) return names;
  std::error_code error;
  // The walk ends quietly at its first error, keeping the names found so far.
  for (fs::directory_iterator it(storage, error), end; !error && it != end; it.increment(error)) {
    if (!IsDirectory(it->path())) continue;
    std::string name = it->path().filename().string();
    if (rules.Contains(name) || names.count(name) != 0) continue;
    // Only a directory the agent recorded deployed material in is a leftover
    // deploy directory; a key store's own subdirectories hold no record.
    if (!ExistingRecordedFiles(it->path()).empty()) names.insert(name);
  }
  return names;
}

bool CertificateMaterialCleanup::LocalMaterialExists(std::string_view primary_dns_name,
                                                     const ClientCertificateRule* rule) const {
  // The resolver may throw InvalidStateError for a name that cannot be a directory;
  // WithdrawStaleMaterial catches it and drops the name.
  fs::path directory = resolve_destination_dir_(primary_dns_name, rule);
  return IsDirectory(directory) && !ExistingRecordedFiles(directory).empty();
}

WithdrawalOutcome CertificateMaterialCleanup::WithdrawStaleMaterial(const ManifestByDns& manifest,
                                                                    const RulesByDns& rules) {
  struct Candidate {
    std::string name;
    const ClientCertificateRule* rule;
    const ManifestEntry* entry;
    bool withdraw;
  };
  std::vector<Candidate> candidates;
  for (const auto& name : DiscoverWithdrawCandidateDnsNames(manifest, rules)) {
    const ManifestEntry* const* row = manifest.Find(name);
    const ClientCertificateRule* const* rule = rules.Find(name);
    // Find returns a pointer to the stored pointer, null when the name has no row or no rule.
    Candidate candidate{name, rule != nullptr ? *rule : nullptr, row != nullptr ? *row : nullptr, false};
    try {
      candidate.withdraw = ShouldWithdrawLocalMaterial(candidate.entry, LocalMaterialExists(name, candidate.rule));
    } catch (const Shared::Diagnostics::InvalidStateError&) {
      continue;  // a name that cannot be a directory; its own sync line says so
    }
    candidates.push_back(candidate);
  }

  // Two names can share a key label (a rule's TpmObjectLabel); a label that
  // a certificate which stays granted (or is requested, and may have a key
  // waiting for its certificate) maps to is never destroyed.
  NameSet labels_in_use;
  // This set is complete before the first TryWithdraw, so an early withdrawal cannot destroy a
  // label a staying name shares. Names with neither a row nor a requested rule add nothing even
  // when kept, and labels compare with case ignored.
  for (const auto& candidate : candidates) {
    if (candidate.withdraw) continue;
    bool requested = candidate.rule != nullptr && candidate.rule->Requested;
    if (candidate.entry == nullptr && !requested) continue;
    fs::path directory = resolve_destination_dir_(candidate.name, candidate.rule);
    for (auto& label : CollectTpmObjectLabels(candidate.name, candidate.rule, directory)) labels_in_use.insert(label);
  }

  WithdrawalOutcome outcome;
  for (const auto& candidate : candidates) {
    if (!candidate.withdraw) continue;
    // A withdrawal that deleted no file adds no hook and leaves AnyWithdrawn unset.
    if (!TryWithdraw(candidate.name, candidate.rule, candidate.entry, labels_in_use)) continue;
    outcome.AnyWithdrawn = true;
    if (candidate.rule != nullptr && !Shared::Base::IsBlank(candidate.rule->PostHookScript)) {
      outcome.WithdrawHooks.push_back(candidate.rule->PostHookScript);
    }
  }
  return outcome;
}

// Labels come from the TPM-wrap sidecar, the deploy key reference file and TryObjectLabel's
// default label, in that order and without duplicates.
std::vector<std::string> CertificateMaterialCleanup::CollectTpmObjectLabels(std::string_view primary_dns_name,
                                                                            const ClientCertificateRule* rule,
                                                                            const fs::path& directory) const {
  std::vector<std::string> labels;
  AgentKeyCustodyKind custody = AgentKeyCustodyResolver::ResolveForCertificate(config_, rule);
  AddLabel(labels, SidecarLabel(directory / DeployKeyNames::kTpmWrapSidecarFileName));
  fs::path reference = directory / DeployKeyNames::DeployKeyFileName(rule, custody);
  // The key file is not read as a reference under TpmWrappedDisk custody, nor when it resolves to
  // the protected identity key.
  if (custody != AgentKeyCustodyKind::TpmWrappedDisk && !IsProtectedKeyPath(reference)) {
    AddLabel(labels, ReferenceLabel(reference));
  }
  AddLabel(labels, DeployKeyNames::TryObjectLabel(config_, rule, primary_dns_name, key_labels_));
  return labels;
}

bool CertificateMaterialCleanup::TryWithdraw(std::string_view primary_dns_name, const ClientCertificateRule* rule,
                                             const ManifestEntry* entry, const NameSet& labels_in_use) {
  fs::path directory = resolve_destination_dir_(primary_dns_name, rule);
  // Returning before DestroyKeys means that when no recorded file still exists, no key is
  // destroyed either.
  if (!IsDirectory(directory)) return false;
  std::vector<std::string> recorded = ExistingRecordedFiles(directory);
  if (recorded.empty()) return false;

  std::vector<std::string> labels;
  for (auto& label : CollectTpmObjectLabels(primary_dns_name, rule, directory)) {
    // Example: labels "web" and "shared", where a staying name maps to "Shared", leave only "web"
    // to destroy.
    if (labels_in_use.count(label) == 0) labels.push_back(std::move(label));
  }
  DestroyKeys(primary_dns_name, rule, labels);

  // A key generated for a replacement that will not come now.
  try {
    StagedCertificateKey::Discard(config_, rule, directory, key_host_);
  } catch (const Shared::Diagnostics::Error& failure) {
    // Invalid-state and not-supported failures become a warning so the files are still removed;
    // any other failure propagates out of the whole pass.
    if (failure.Kind() != ErrorKind::kInvalidState && failure.Kind() != ErrorKind::kNotSupported) throw;
    logger_.LogWarning("sync: {Domain} could not destroy TPM private key ({Reason})", primary_dns_name,
                       failure.Message());
  }

  bool any_deleted = false;
  for (const auto& name : recorded) {
    // The identity key file is never deleted, even when recorded.
    if (IsProtectedKeyPath(directory / name)) continue;
    // TryDeleteFile runs before the ||, so every file is still tried after one succeeds.
    any_deleted = TryDeleteFile(directory, name, primary_dns_name) || any_deleted;
  }
  // The record stays while any recorded file remains, so a later pass can retry the leftovers.
  if (ExistingRecordedFiles(directory).empty()) {
    std::error_code error;
    fs::remove(directory / DeployedMaterialRecord::kFileName, error);
  }
  std::error_code error;
  // The directory goes only when empty, so an operator's own files keep it in place.
  if (IsDirectory(directory) && fs::is_empty(directory, error) && !error) fs::remove(directory, error);

  // Keys may already be destroyed even when no file was deleted; the result is still false.
  if (!any_deleted) return false;
  // The same condition as in ShouldWithdrawLocalMaterial picks the message that points to the
  // Issue policy.
  if (entry != nullptr && entry->ReplacementRequired && !entry->AllowedIssue) {
    logger_.LogWarning(
        "sync: {Domain} certificate withdrawn; removed local material (grant Issue policy to obtain a replacement)",
        primary_dns_name);
  } else {
    logger_.LogWarning("sync: {Domain} certificate withdrawn; removed local material", primary_dns_name);
  }
  return true;
}

void CertificateMaterialCleanup::DestroyKeys(std::string_view primary_dns_name, const ClientCertificateRule* rule,
                                             const std::vector<std::string>& labels) {
  if (labels.empty()) return;
  fs::path directory = resolve_destination_dir_(primary_dns_name, rule);
  AgentKeyCustodyKind custody = AgentKeyCustodyResolver::ResolveForCertificate(config_, rule);
  // A TPM-wrapped copy in the deploy directory names a key of that store,
  // whatever the certificate's custody says today.
  std::vector<AgentKeyCustodyKind> stores{custody};
  if (custody != AgentKeyCustodyKind::TpmWrappedDisk &&
      IsRegularFile(directory / DeployKeyNames::kTpmWrapSidecarFileName)) {
    stores.push_back(AgentKeyCustodyKind::TpmWrappedDisk);
  }
  for (AgentKeyCustodyKind kind : stores) {
    // A tolerated failure stops the remaining labels of that store only, and the next store is
    // still tried; other kinds are rethrown.
    try {
      auto store = Keys::AgentPrivateKeyStoreFactory::CreateForCustody(config_, rule, kind, key_host_);
      for (const auto& label : labels) {
        store->DestroyPrivateKeyByLabel(label);
        logger_.LogInformation("sync: {Domain} destroyed private key material for {Label}", primary_dns_name, label);
      }
    } catch (const Shared::Diagnostics::Error& failure) {
      if (failure.Kind() != ErrorKind::kInvalidState && failure.Kind() != ErrorKind::kNotSupported) throw;
      if (kind == AgentKeyCustodyKind::TpmWrappedDisk) {
        logger_.LogWarning("sync: {Domain} could not destroy TPM-wrapped disk private key ({Reason})",
                           primary_dns_name, failure.Message());
      } else {
        logger_.LogWarning("sync: {Domain} could not destroy TPM private key ({Reason})", primary_dns_name,
                           failure.Message());
      }
    }
  }
}

bool CertificateMaterialCleanup::TryDeleteFile(const fs::path& directory, const std::string& file_name,
                                               std::string_view primary_dns_name) {
  fs::path path = directory / file_name;
  // A missing file, a directory or a symlink is skipped without a warning.
  if (!IsRegularFile(path)) return false;
  std::error_code error;
  // fs::remove returns false without an error code when the file vanished first, which the warning
  // reports as gone.
  if (fs::remove(path, error)) return true;
  logger_.LogWarning("sync: {Domain} could not remove {File} during withdraw ({Reason})", primary_dns_name, file_name,
                     error ? error.message() : std::string("the file is gone"));
  return false;
}

// The identity key file depends on global custody: client.keyref under Tpm, else agent.key.enc, in
// the identity path. Both paths are made absolute and lexically normalized, then compared with
// case ignored, so "a/../identity/agent.key.enc" can match; links are not resolved.
bool CertificateMaterialCleanup::IsProtectedKeyPath(const fs::path& path) const {
  fs::path identity(AgentIdentityPathResolver::ResolveIdentityPath(config_));
  bool tpm = AgentKeyCustodyResolver::ResolveGlobal(config_) == AgentKeyCustodyKind::Tpm;
  fs::path key = fs::absolute(identity / (tpm ? "client.keyref" : "agent.key.enc")).lexically_normal();
  return Shared::Base::EqualsIgnoreCase(fs::absolute(path).lexically_normal().string(), key.string());
}

void CertificateMaterialCleanup::RecordDeployedMaterial(
    const Shared::Configuration::ClientConfig& config, const ClientCertificateRule* rule, const fs::path& directory,
    const std::vector<Shared::Configuration::CertificateDownload::Item>& artifacts) {
  // Names on the record already need no look at the disk (the deployment
  // records its own files as it commits them).
  const std::vector<std::string> recorded =
      DeployedMaterialRecord::Read(directory).value_or(std::vector<std::string>{});
  std::vector<std::string> names;
  // A name is added once, only when recordable, not yet on the record and present as a regular
  // file.
  auto add = [&](std::string name) {
    if (DeployedMaterialRecord::IsRecordableName(name) &&
        std::find(recorded.begin(), recorded.end(), name) == recorded.end() &&
        std::find(names.begin(), names.end(), name) == names.end() && IsRegularFile(directory / name)) {
      names.push_back(std::move(name));
    }
  };
  for (const auto& artifact : artifacts) {
    // The rule's own file name for the type wins over the artifact's default name.
    add(DeployKeyNames::RuleFileName(rule, artifact.Type).value_or(artifact.FileName));
  }
  // The custody's key file, the TPM-wrap blob and sidecar and the PKCS#11 config are recorded only
  // when the sync left them on disk.
  add(DeployKeyNames::DeployKeyFileName(rule, AgentKeyCustodyResolver::ResolveForCertificate(config, rule)));
  add(std::string(DeployKeyNames::kTpmWrapBlobFileName));
  add(std::string(DeployKeyNames::kTpmWrapSidecarFileName));
  add(std::string(Integrations::OpenSslPkcs11ConfigWriter::kFileName));
  // Nothing is written when every name was already recorded or absent.
  if (!names.empty()) DeployedMaterialRecord::Add(directory, names);
}

}  // namespace Varnel::Agent::Sync

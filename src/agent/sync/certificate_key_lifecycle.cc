/*
 * Handles a synced certificate's private key after the downloads: logging where the key lives, and
 * a pass over the manifest that finds certificates with no usable local key. For each one, a
 * server-generated key is fetched again and checked against the deployed leaf; when that is not
 * possible or fails, the certificate goes to the issuance submitter. Bind supplies the downloader
 * and submitter. Without a downloader, recovery returns false, and without a submitter nothing is
 * submitted. Both the pass and recovery judge a key by the same availability check, through
 * HasUsableKey.
 */
#include "agent/sync/certificate_key_lifecycle.h"

#include <algorithm>

#include "agent/sync/agent_certificate_dns_matcher.h"
#include "agent/sync/certificate_issuer.h"
#include "agent/sync/deploy_key_names.h"
#include "agent/sync/certificate_material_equality.h"
#include "agent/sync/certificate_sync_diagnostics.h"
#include "agent/sync/certificate_tpm_key_deployment.h"
#include "agent/sync/deployable_private_key_availability.h"
#include "agent/sync/private_key_location.h"
#include "agent/sync/staged_certificate_key.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/secret_buffer.h"

namespace Varnel::Agent::Sync {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::ClientCertificateRule;
using Shared::Diagnostics::ErrorKind;

// The row's key source, else the rule's.
std::string KeySourceOf(const ManifestEntry& entry, const ClientCertificateRule* rule) {
  if (!Shared::Base::IsBlank(entry.KeySource)) return entry.KeySource;
  return rule != nullptr ? rule->KeySource : std::string();
}

// Only an inner socket error counts as unreachable; the missing-key pass rethrows any other HTTP
// error.
bool IsUnreachable(const Shared::Diagnostics::HttpRequestError& failure) {
  return failure.Inner() != nullptr && failure.Inner()->Kind() == ErrorKind::kSocket;
}

// Whether a downloaded key is the private half of the deployed leaf.
bool KeyBelongsToLeaf(const fs::path& directory, const ClientCertificateRule* rule, std::string_view key_pem) {
  auto leaf = AgentCertificateDnsMatcher::TryLoadSyncedLeafCertificate(directory, rule);
  if (!leaf) return false;
  try {
    (void)leaf->WithPrivateKeyPem(key_pem);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// True when any artifact in the expanded download list holds a private key. A malformed list
// counts as false here, so this pass skips the row instead of failing.
bool DownloadsPrivateKey(const Shared::Configuration::ClientConfig& config, const ClientCertificateRule* rule) {
  try {
    auto artifacts =
        Shared::Configuration::CertificateDownload::Expand(CertificateSyncKeyCustody::ResolveDownloadTokens(config, rule));
    return std::any_of(artifacts.begin(), artifacts.end(),
                       [](const auto& artifact) { return CertificateArtifactSync::HoldsPrivateKey(artifact.Type); });
  } catch (const Shared::Diagnostics::FormatError&) {
    return false;  // the download loop reports the bad list
  }
}

}  // namespace

CertificateKeyLifecycle::CertificateKeyLifecycle(const Shared::Configuration::ClientConfig& config,
                                                 Shared::Diagnostics::ILogger& logger, Keys::AgentKeyStoreHost key_host,
                                                 DestinationDirResolver resolve_destination_dir)
    : config_(config),
      logger_(logger),
      key_host_(std::move(key_host)),
      resolve_destination_dir_(std::move(resolve_destination_dir)) {}

// The downloader is borrowed, not owned, and must outlive the pass. Calling again replaces both.
void CertificateKeyLifecycle::Bind(CertificateArtifactSync* artifacts, IssueSubmitter submit) {
  artifacts_ = artifacts;
  submit_ = std::move(submit);
}

bool CertificateKeyLifecycle::HasUsableKey(const ManifestEntry& entry, const ClientCertificateRule* rule,
                                           const fs::path& directory) const {
  return DeployablePrivateKeyAvailability::HasUsablePrivateKey(config_, entry.PrimaryDNSName, rule, directory,
                                                                KeySourceOf(entry, rule), key_host_, key_labels_);
}

void CertificateKeyLifecycle::LogPrivateKeyLocation(std::string_view prefix, std::string_view primary_dns_name,
                                                    const fs::path& directory, const ClientCertificateRule* rule,
                                                    std::string_view manifest_key_source) {
  // A key generated for the certificate just deployed takes over first (and
  // logs its own location line), so the line never names the old key.
  if (StagedCertificateKey::TryPromote(config_, primary_dns_name, rule, directory, key_host_, resolve_destination_dir_,
                                       logger_, {})) {
    return;
  }
  // The location line describes whichever key the shared availability logic finds for this name,
  // rule and directory.
  KeyLocationQuery query{config_, primary_dns_name, rule, directory, manifest_key_source, key_host_, key_labels_};
  AgentDeployableKeyLocationDiagnostics::LogPrivateKeyLocation(logger_, prefix, query);
}

bool CertificateKeyLifecycle::TryRecoverServerGeneratedPrivateKeyAsync(const ManifestEntry& entry,
                                                                       const ClientCertificateRule* rule,
                                                                       const fs::path& directory, std::stop_token stop) {
  // Client-supplied key sources are never fetched from the server, so recovery stops at once.
  if (CertificateArtifactSync::IsClientSuppliedKeySource(KeySourceOf(entry, rule))) return false;
  // The expanded "privkey" entry only supplies the default file name; the rule's own "privkey"
  // name takes precedence when set.
  auto expanded = Shared::Configuration::CertificateDownload::Expand(std::vector<std::string>{"privkey"});
  if (expanded.empty() || artifacts_ == nullptr) return false;
  fs::path local = directory / DeployKeyNames::RuleFileName(rule, "privkey").value_or(expanded.front().FileName);
  std::string url = artifacts_->DownloadBaseUrl(entry.RequestId, entry.PrimaryDNSName) + "?type=privkey";
  logger_.LogInformation("sync: {Domain} re-downloading server-managed private key from varnel", entry.PrimaryDNSName);
  ConditionalDownloadResult result = artifacts_->TryConditionalDownloadAsync(url, local, stop);
  // Scrubs the downloaded key bytes on every exit from this method, including exceptions thrown by
  // the writes below.
  struct Wipe {
    std::string& bytes;
    ~Wipe() { Shared::Keys::SecureZero(bytes.data(), bytes.size()); }
  } wipe{result.Bytes};
  std::error_code error;
  // The error_code overload makes a failed stat count as "no local file" instead of throwing.
  bool local_exists = fs::is_regular_file(local, error);
  // NotFound and Failed give up. NotModified succeeds only when the local file exists and passes
  // the usability check; only Downloaded continues below.
  switch (result.Outcome) {
    case ConditionalDownloadOutcome::NotFound:
    case ConditionalDownloadOutcome::Failed:
      return false;
    case ConditionalDownloadOutcome::NotModified:
      return local_exists && HasUsableKey(entry, rule, directory);
    case ConditionalDownloadOutcome::Downloaded:
      break;
  }
  // An empty body is never written over the local file.
  if (result.Bytes.empty()) return false;
  // Identical bytes are not rewritten; only the file's timestamp is aligned with the server's
  // last-modified time before the usability check.
  if (local_exists && CertificateSyncMaterialEquality::FileContentsEqual(local, result.Bytes)) {
    CertificateArtifactSync::AlignLocalMaterialTimestamp(local, result.LastModifiedUtc);
    return HasUsableKey(entry, rule, directory);
  }
  // The server's key must be the deployed certificate's; another key would
  // leave the certificate unusable and hide that it needs issuing again.
  if (!KeyBelongsToLeaf(directory, rule, result.Bytes)) {
    logger_.LogWarning("sync: {Domain} private key from varnel does not match the deployed certificate",
                       entry.PrimaryDNSName);
    return false;
  }
  // The key is written only after the leaf match above, and the PKCS#11 snippets follow the
  // written key.
  artifacts_->WriteBytesToFileIfChangedAsync(entry.PrimaryDNSName, "privkey", local, result.Bytes, rule,
                                             result.LastModifiedUtc, stop);
  CertificateTpmKeyDeployment::TryWritePkcs11IntegrationSnippetsAsync(config_, entry.PrimaryDNSName, directory, rule,
                                                                     logger_, stop);
  return true;
}

bool CertificateKeyLifecycle::IssueMissingLocalPrivateKeyCertificatesAsync(const ManifestByDns& manifest,
                                                                          const RulesByDns& rules,
                                                                          std::stop_token stop) {
  // A stop request ends the pass with true, unlike the unreachable-server exit, which returns
  // false.
  for (const auto& [name, row_pointer] : manifest.Entries()) {
    if (stop.stop_requested()) return true;
    const ManifestEntry& row = *row_pointer;
    // Rows that may not be issued, or that already have an issuance running, are left alone.
    if (!row.AllowedIssue || row.IssuanceInProgress) continue;
    // Find returns a pointer to the stored rule pointer, or null when no rule has this name.
    const ClientCertificateRule* const* rule_entry = rules.Find(row.PrimaryDNSName);
    const ClientCertificateRule* rule = rule_entry != nullptr ? *rule_entry : nullptr;
    fs::path directory;
    try {
      // A name whose destination cannot be resolved is skipped without a log line here.
      directory = resolve_destination_dir_(row.PrimaryDNSName, rule);
    } catch (const Shared::Diagnostics::InvalidStateError&) {
      continue;  // the download loop has logged this name's failure
    }
    std::string key_source = KeySourceOf(row, rule);
    bool client_supplied = CertificateArtifactSync::IsClientSuppliedKeySource(key_source);
    // A server-generated certificate whose download types hold no private
    // key keeps its key elsewhere by the operator's choice: fetching one, or
    // issuing anew, would repeat every cycle.
    if (!client_supplied && !DownloadsPrivateKey(config_, rule)) continue;
    // Only certificates the availability check reports as missing their local key go further.
    if (!DeployablePrivateKeyAvailability::IsMissingLocalPrivateKeyForSyncedCertificate(
            config_, row.PrimaryDNSName, rule, directory, key_source, key_host_, key_labels_)) {
      continue;
    }
    // Recovery counts only when a usable key exists afterwards; then the location is logged and no
    // issuance is submitted.
    if (!client_supplied) {
      try {
        if (TryRecoverServerGeneratedPrivateKeyAsync(row, rule, directory, stop) &&
            HasUsableKey(row, rule, directory)) {
          logger_.LogInformation("sync: {Domain} recovered server-managed private key from varnel",
                                 row.PrimaryDNSName);
          LogPrivateKeyLocation("sync", row.PrimaryDNSName, directory, rule, key_source);
          continue;
        }
      } catch (const Shared::Diagnostics::HttpRequestError& failure) {
        // A socket failure ends the whole pass with false, leaving later rows unprocessed; any
        // other HTTP error propagates to the caller.
        if (!IsUnreachable(failure)) throw;
        logger_.LogError("sync: varnel unreachable while downloading {Domain}", row.PrimaryDNSName);
        return false;
      }
    }
    logger_.LogInformation("issue: {Domain} synced certificate has no usable local private key; submitting {Action}",
                           row.PrimaryDNSName, client_supplied ? "client-supplied re-issuance" : "issuance request");
    try {
      // The submission carries the row's manifest key source, custody, algorithm and subject
      // defaults together with the rule, so the issuer can resolve its key-source plan from both.
      IssueSubmission submission;
      submission.PrimaryDNSName = row.PrimaryDNSName;
      submission.Rule = rule;
      submission.ManifestKeySource = row.KeySource;
      submission.ManifestKeyCustody = row.KeyCustody;
      submission.ManifestKeyAlgorithm = row.KeyAlgorithm;
      submission.PolicySubjectDefaults = row.CsrSubjectDefaults;
      if (submit_) submit_(submission, stop);
    } catch (const std::exception& failure) {
      logger_.LogError("issue: failed for {Domain}: {Detail}", row.PrimaryDNSName,
                       CertificateSyncDiagnostics::DescribeIssueFailure(failure));
    }
  }
  return true;
}

}  // namespace Varnel::Agent::Sync

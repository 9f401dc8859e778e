#include "agent/sync/certificate_artifact_sync.h"

#include "agent/sync/certificate_issuer.h"
#include "agent/sync/certificate_manifest.h"
#include "agent/sync/certificate_material_equality.h"
#include "agent/sync/deploy_file_system.h"
#include "agent/sync/http_date.h"
#include "agent/sync/staged_certificate_files.h"
#include "agent/sync/sync_urls.h"
#include "shared/api/varnel_api_routes.h"
#include "shared/certificate/certificate_download_conditional.h"
#include "shared/configuration/case_insensitive.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/certificate_key_source_kind.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Configuration::ClientCertificateRule;
using Shared::Configuration::ClientConfig;
using Shared::Configuration::EqualsIgnoreCase;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;
using Shared::Keys::CertificateKeySourceKind;
using Shared::Keys::CertificatePrivateKeyRetention;

}  // namespace

std::vector<std::string> CertificateSyncKeyCustody::ResolveDownloadTokens(const ClientConfig& config,
                                                                          const ClientCertificateRule* rule) {
  if (rule != nullptr && rule->DownloadTypes) return *rule->DownloadTypes;
  return config.DefaultDownloadTypes;
}

std::vector<Artifact> CertificateSyncKeyCustody::FilterDownloadArtifacts(const std::vector<Artifact>& artifacts,
                                                                         std::string_view manifest_key_source,
                                                                         const ClientConfig& config,
                                                                         const ClientCertificateRule* rule) {
  // Resolving the custody refuses an invalid KeyCustody word of the rule.
  (void)AgentKeyCustodyResolver::ResolveForCertificate(config, rule);
  std::vector<Artifact> filtered =
      CertificateArtifactSync::FilterPrivateKeyArtifactsForClientSupplied(artifacts, manifest_key_source);
  if (filtered.empty() && !artifacts.empty()) {
    throw Shared::Diagnostics::InvalidStateError(
        "Download directive includes only private-key artifacts, which cannot be synced from the varnel for "
        "client-supplied certificates.");
  }
  return filtered;
}

CertificateArtifactSync::CertificateArtifactSync(std::function<Shared::Http::IHttpClient&()> client, const ClientConfig& config,
                                                 Shared::Diagnostics::ILogger& logger,
                                                 ICertificateLifecycleSteps* lifecycle)
    : client_(std::move(client)), config_(config), logger_(logger), lifecycle_(lifecycle) {}

bool CertificateArtifactSync::IsClientSuppliedKeySource(std::string_view key_source) {
  return CertificateIssuer::IsClientSuppliedWord(CertificateIssuer::NormalizeKeySourcePref(key_source));
}

std::vector<Artifact> CertificateArtifactSync::FilterPrivateKeyArtifactsForClientSupplied(
    const std::vector<Artifact>& artifacts, std::string_view manifest_key_source) {
  if (!IsClientSuppliedKeySource(manifest_key_source)) return artifacts;
  std::vector<Artifact> kept;
  for (const auto& artifact : artifacts) {
    if (!CertificatePrivateKeyRetention::DeniesPrivateKeyDownload(CertificateKeySourceKind::ClientSupplied,
                                                                  artifact.Type)) {
      kept.push_back(artifact);
    }
  }
  return kept;
}

bool CertificateArtifactSync::HoldsPrivateKey(std::string_view type) {
  return CertificatePrivateKeyRetention::DeniesPrivateKeyDownload(CertificateKeySourceKind::ClientSupplied, type);
}

std::string CertificateArtifactSync::DownloadBaseUrl(std::string_view request_id,
                                                     std::string_view primary_dns_name) const {
  if (request_id.empty() || request_id == kEmptyGuid) {
    return SyncUrls::Api(config_.ServerUrl, std::string(Shared::Api::VarnelApiRoutes::kCertificates) +
                                                SyncUrls::EscapeDataString(primary_dns_name) + "/download");
  }
  return SyncUrls::Api(config_.ServerUrl, std::string(Shared::Api::VarnelApiRoutes::kCertificateRequestPrefix) +
                                              std::string(request_id) + "/download");
}

bool CertificateArtifactSync::IsTpmHeldPrivateKey(const ClientCertificateRule* rule, std::string_view type) const {
  return EqualsIgnoreCase(type, "privkey") &&
         AgentKeyCustodyResolver::ResolveForCertificate(config_, rule) == AgentKeyCustodyKind::Tpm;
}

void CertificateArtifactSync::ImportDownloadedPrivateKeyIntoTpm(std::string_view primary_dns_name) const {
  // The import of server-generated keys into the TPM comes with the TPM key
  // store; until then such a key is refused rather than written as a file.
  throw Shared::Diagnostics::NotSupportedError(
      "Importing the downloaded private key of " + std::string(primary_dns_name) +
      " into the TPM is not supported by this build of the agent; set KeyCustody software_sealed for this "
      "certificate to deploy its key as a file.");
}

ConditionalDownloadResult CertificateArtifactSync::TryConditionalDownloadAsync(const std::string& url,
                                                                               const std::filesystem::path& local_path,
                                                                               std::stop_token stop) {
  Shared::Http::HttpRequest request;
  request.method = "GET";
  request.url = url;
  if (auto modified = DeployFileSystem::TryModificationTime(local_path)) {
    request.headers.push_back({"If-Modified-Since",
                               HttpDate::Format(Shared::Certificate::CertificateDownloadConditional::
                                                    TruncateToHttpTimestampUtc(*modified))});
  }
  Shared::Http::HttpResponse response = client_().Send(request, stop);
  if (response.status == 304) return {ConditionalDownloadOutcome::NotModified, {}, std::nullopt};
  if (response.status == 404) return {ConditionalDownloadOutcome::NotFound, {}, std::nullopt};
  if (!response.IsSuccess()) return {ConditionalDownloadOutcome::Failed, {}, std::nullopt};
  std::optional<std::chrono::sys_seconds> last_modified;
  if (auto header = response.Header("Last-Modified")) last_modified = HttpDate::Parse(*header);
  return {ConditionalDownloadOutcome::Downloaded, std::move(response.body), last_modified};
}

void CertificateArtifactSync::AlignLocalMaterialTimestamp(const std::filesystem::path& path,
                                                          std::optional<std::chrono::sys_seconds> last_modified) {
  if (!last_modified || !DeployFileSystem::TryModificationTime(path)) return;
  DeployFileSystem::SetModificationTime(path, *last_modified);
}

SyncStatus CertificateArtifactSync::SyncCertificateAsync(std::string_view request_id,
                                                         std::string_view primary_dns_name,
                                                         const std::filesystem::path& directory,
                                                         const std::vector<Artifact>& artifacts,
                                                         const ClientCertificateRule* rule,
                                                         std::string_view manifest_key_source, std::stop_token stop) {
  (void)manifest_key_source;  // the artifact list is already filtered for the key source
  DeployFileSystem::CreateDeployDirectory(directory);

  std::vector<std::pair<Artifact, std::filesystem::path>> targets;
  for (const auto& artifact : artifacts) {
    std::string file_name = artifact.FileName;
    if (rule != nullptr) {
      auto it = rule->FileNames.find(artifact.Type);
      if (it != rule->FileNames.end()) file_name = it->second;
    }
    std::filesystem::path target = directory / file_name;
    // A temporary file of a killed run never survives the next cycle.
    StagedCertificateFiles::RemoveLeftover(target);
    targets.emplace_back(artifact, std::move(target));
  }

  std::string base = DownloadBaseUrl(request_id, primary_dns_name);
  StagedCertificateFiles staged;
  for (const auto& [artifact, target] : targets) {
    ConditionalDownloadResult result =
        TryConditionalDownloadAsync(base + "?type=" + SyncUrls::EscapeDataString(artifact.Type), target, stop);
    switch (result.Outcome) {
      case ConditionalDownloadOutcome::NotModified:
        continue;
      case ConditionalDownloadOutcome::NotFound:
        logger_.LogWarning("sync: {Domain} not issued on server yet", primary_dns_name);
        return SyncStatus::NotFound;
      case ConditionalDownloadOutcome::Failed:
        logger_.LogWarning("sync: {Domain} could not download {Type} (HTTP error)", primary_dns_name, artifact.Type);
        return SyncStatus::Error;
      case ConditionalDownloadOutcome::Downloaded:
        break;
    }
    if (IsTpmHeldPrivateKey(rule, artifact.Type)) ImportDownloadedPrivateKeyIntoTpm(primary_dns_name);
    if (CertificateSyncMaterialEquality::IsEquivalent(target, result.Bytes, artifact.Type)) {
      AlignLocalMaterialTimestamp(target, result.LastModifiedUtc);
      continue;
    }
    if (staged.empty()) logger_.LogInformation("sync: {Domain} updated on server, downloading PEM files", primary_dns_name);
    staged.Stage(artifact.Type, target, result.Bytes, HoldsPrivateKey(artifact.Type), result.LastModifiedUtc);
  }

  if (staged.empty()) {
    logger_.LogInformation("sync: {Domain} unchanged", primary_dns_name);
    if (lifecycle_ != nullptr) lifecycle_->LogPrivateKeyLocation("sync", primary_dns_name, directory, rule);
    return SyncStatus::UpToDate;
  }
  for (const auto& file : staged.CommitAll()) {
    logger_.LogInformation("sync: {Domain} wrote {Type} ({Size} bytes)", primary_dns_name, file.type, file.size);
  }
  // A key held in the TPM gets its OpenSSL PKCS#11 snippet
  // (Integrations::OpenSslPkcs11ConfigWriter) from the TPM import step,
  // which this build refuses above.
  if (lifecycle_ != nullptr) lifecycle_->LogPrivateKeyLocation("sync", primary_dns_name, directory, rule);
  return SyncStatus::Updated;
}

bool CertificateArtifactSync::WriteBytesToFileIfChangedAsync(std::string_view primary_dns_name, std::string_view type,
                                                             const std::filesystem::path& destination,
                                                             std::string_view bytes, const ClientCertificateRule* rule,
                                                             std::optional<std::chrono::sys_seconds> last_modified,
                                                             std::stop_token stop) {
  if (IsTpmHeldPrivateKey(rule, type)) ImportDownloadedPrivateKeyIntoTpm(primary_dns_name);
  if (CertificateSyncMaterialEquality::IsEquivalent(destination, bytes, type)) return false;
  if (stop.stop_requested()) {
    throw Shared::Diagnostics::CanceledError("The certificate file was not written because the agent is stopping.");
  }
  StagedCertificateFiles staged;
  staged.Stage(std::string(type), destination, bytes, HoldsPrivateKey(type), last_modified);
  for (const auto& file : staged.CommitAll()) {
    logger_.LogInformation("sync: {Domain} wrote {Type} ({Size} bytes)", primary_dns_name, file.type, file.size);
  }
  return true;
}

}  // namespace Varnel::Agent::Sync

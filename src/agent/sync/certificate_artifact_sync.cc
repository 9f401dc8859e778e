#include "agent/sync/certificate_artifact_sync.h"

#include <algorithm>

#include "agent/sync/certificate_issuer.h"
#include "agent/sync/certificate_manifest.h"
#include "agent/sync/certificate_material_check.h"
#include "agent/sync/certificate_material_equality.h"
#include "agent/sync/certificate_tpm_key_deployment.h"
#include "agent/sync/deploy_file_system.h"
#include "agent/sync/http_date.h"
#include "agent/sync/staged_certificate_files.h"
#include "agent/sync/sync_urls.h"
#include "shared/api/varnel_api_routes.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/certificate_key_source_kind.h"
#include "shared/keys/secret_buffer.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Configuration::ClientCertificateRule;
using Shared::Configuration::ClientConfig;
using Shared::Base::EqualsIgnoreCase;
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
                                                 ICertificateLifecycleSteps* lifecycle,
                                                 std::function<std::chrono::system_clock::time_point()> utc_now)
    : client_(std::move(client)),
      config_(config),
      logger_(logger),
      lifecycle_(lifecycle),
      utc_now_(std::move(utc_now)) {}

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

bool CertificateArtifactSync::ImportTpmHeldPrivateKey(std::string_view primary_dns_name,
                                                      const ClientCertificateRule* rule,
                                                      const std::filesystem::path& directory,
                                                      std::string_view bytes) const {
  std::optional<std::string> label;
  if (auto it = key_labels_.find(primary_dns_name); it != key_labels_.end()) label = it->second;
  return CertificateTpmKeyDeployment::ImportPrivateKey(config_, rule, primary_dns_name, directory, bytes, logger_,
                                                       label);
}

ConditionalDownloadResult CertificateArtifactSync::TryConditionalDownloadAsync(const std::string& url,
                                                                               const std::filesystem::path& local_path,
                                                                               std::stop_token stop, bool conditional) {
  const std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(Now());
  Shared::Http::HttpRequest request;
  request.method = "GET";
  request.url = url;
  // A file time later than now was never the server's (or the clock was
  // set back): sent as a condition it could earn a 304 for ever.
  if (auto modified = DeployFileSystem::TryModificationTime(local_path); conditional && modified && *modified <= now) {
    request.headers.push_back({"If-Modified-Since", HttpDate::Format(*modified)});
  }
  Shared::Http::HttpResponse response = client_().Send(request, stop);
  if (response.status == 304) return {ConditionalDownloadOutcome::NotModified, {}, std::nullopt};
  if (response.status == 404) return {ConditionalDownloadOutcome::NotFound, {}, std::nullopt};
  if (!response.IsSuccess()) return {ConditionalDownloadOutcome::Failed, {}, std::nullopt};
  std::optional<std::chrono::sys_seconds> last_modified;
  // A time later than now becomes now, so the next cycle's condition is a
  // time that has passed; one before the epoch is no file time.
  if (auto header = response.Header("Last-Modified")) last_modified = HttpDate::ParseNoLaterThan(*header, now);
  if (last_modified && last_modified->time_since_epoch().count() < 0) last_modified.reset();
  return {ConditionalDownloadOutcome::Downloaded, std::move(response.body), last_modified};
}

void CertificateArtifactSync::AlignLocalMaterialTimestamp(const std::filesystem::path& path,
                                                          std::optional<std::chrono::sys_seconds> last_modified) {
  if (!last_modified || !DeployFileSystem::TryModificationTime(path)) return;
  DeployFileSystem::SetModificationTime(path, *last_modified);
}

std::chrono::system_clock::time_point CertificateArtifactSync::Now() const {
  return utc_now_ ? utc_now_() : std::chrono::system_clock::now();
}

namespace {

// One artifact of the certificate being synced: where it goes, what is
// deployed there now, and what the server answered. Private-key text is
// wiped when the entry goes.
struct ArtifactState {
  Artifact artifact;
  std::filesystem::path target;
  std::optional<std::string> local;  // the deployed file, when it exists and reads
  bool local_unreadable = false;     // it exists but cannot be read as a file
  ConditionalDownloadResult download;

  ArtifactState(Artifact a, std::filesystem::path t) : artifact(std::move(a)), target(std::move(t)) {}
  ArtifactState(ArtifactState&&) = default;
  ArtifactState& operator=(ArtifactState&&) = default;
  ~ArtifactState() {
    if (!CertificateArtifactSync::HoldsPrivateKey(artifact.Type)) return;
    if (local) Shared::Keys::SecureZero(local->data(), local->size());
    Shared::Keys::SecureZero(download.Bytes.data(), download.Bytes.size());
  }
};

// True when a deployed file of the set exists but is unreadable, does not
// parse as its type, or does not belong with the others. Missing files are
// no damage: they are simply fetched.
bool DeployedSetIsDamaged(const std::vector<ArtifactState>& states) {
  std::vector<CertificateMaterialCheck::Item> items;
  for (const auto& state : states) {
    if (state.local_unreadable) return true;
    if (state.local) items.push_back({state.artifact.Type, *state.local});
  }
  return CertificateMaterialCheck::FindProblem(items).has_value();
}

}  // namespace

SyncStatus CertificateArtifactSync::SyncCertificateAsync(std::string_view request_id,
                                                         std::string_view primary_dns_name,
                                                         const std::filesystem::path& directory,
                                                         const std::vector<Artifact>& artifacts,
                                                         const ClientCertificateRule* rule,
                                                         // The list is already filtered for the key source.
                                                         std::string_view manifest_key_source,
                                                         std::stop_token stop) {
  DeployFileSystem::CreateDeployDirectory(directory);

  std::vector<ArtifactState> states;
  states.reserve(artifacts.size());
  const bool tpm_custody = CertificateTpmKeyDeployment::IsTpmCustody(config_, rule);
  for (const auto& artifact : artifacts) {
    // Under TPM custody the key never lies on disk in the clear.
    if (tpm_custody && CertificateTpmKeyDeployment::IsPrivateKeyBundle(artifact.Type)) {
      logger_.LogWarning("sync: {Domain} {Type} not written: it would hold the private key, which stays in the TPM",
                         primary_dns_name, artifact.Type);
      continue;
    }
    std::string file_name = artifact.FileName;
    if (rule != nullptr) {
      auto it = rule->FileNames.find(artifact.Type);
      if (it != rule->FileNames.end()) file_name = it->second;
    }
    std::filesystem::path target = directory / file_name;
    // A temporary file of a killed run never survives the next cycle.
    StagedCertificateFiles::RemoveLeftover(target);
    ArtifactState& state = states.emplace_back(artifact, std::move(target));
    if (DeployFileSystem::TryModificationTime(state.target)) {
      state.local = DeployFileSystem::TryReadFile(state.target, CertificateSyncMaterialEquality::kMaxLocalFileBytes);
      state.local_unreadable = !state.local.has_value();
    }
  }

  // A damaged deployed set (truncated, unreadable, a new certificate beside
  // the old key after a crash) is fetched without conditions: its file times
  // say nothing about its content, and a 304 would keep it broken.
  const bool damaged = DeployedSetIsDamaged(states);
  if (damaged) {
    logger_.LogWarning("sync: {Domain} deployed files are damaged or do not belong together; downloading them again",
                       primary_dns_name);
  }

  std::string base = DownloadBaseUrl(request_id, primary_dns_name);
  // Fetches one artifact; a status when the certificate ends here.
  auto fetch = [&](ArtifactState& state, bool conditional) -> std::optional<SyncStatus> {
    state.download = TryConditionalDownloadAsync(base + "?type=" + SyncUrls::EscapeDataString(state.artifact.Type),
                                                 state.target, stop, conditional);
    switch (state.download.Outcome) {
      case ConditionalDownloadOutcome::NotModified:
        return std::nullopt;
      case ConditionalDownloadOutcome::NotFound:
        logger_.LogWarning("sync: {Domain} not issued on server yet", primary_dns_name);
        return SyncStatus::NotFound;
      case ConditionalDownloadOutcome::Failed:
        logger_.LogWarning("sync: {Domain} could not download {Type} (HTTP error)", primary_dns_name,
                           state.artifact.Type);
        return SyncStatus::Error;
      case ConditionalDownloadOutcome::Downloaded:
        break;
    }
    return std::nullopt;
  };
  for (auto& state : states) {
    if (auto status = fetch(state, /*conditional=*/!damaged)) return *status;
  }

  // Before anything is staged: every file the set will hold must be what its
  // type says and belong to the set's certificate. Otherwise the certificate
  // fails here and keeps what is deployed.
  auto find_problem = [&states] {
    std::vector<CertificateMaterialCheck::Item> items;
    for (const auto& state : states) {
      if (state.download.Outcome == ConditionalDownloadOutcome::Downloaded) {
        items.push_back({state.artifact.Type, state.download.Bytes});
      } else if (state.local) {
        items.push_back({state.artifact.Type, *state.local});
      }
    }
    return CertificateMaterialCheck::FindProblem(items);
  };
  auto problem = find_problem();
  bool kept_by_304 = std::any_of(states.begin(), states.end(), [](const ArtifactState& state) {
    return state.download.Outcome == ConditionalDownloadOutcome::NotModified;
  });
  if (problem && kept_by_304) {
    // New downloads that do not belong with the files a 304 kept (a key
    // fetched again beside an older certificate): the kept ones are fetched
    // too, without condition, and the whole set is checked again.
    for (auto& state : states) {
      if (state.download.Outcome != ConditionalDownloadOutcome::NotModified) continue;
      if (auto status = fetch(state, /*conditional=*/false)) return *status;
    }
    problem = find_problem();
  }
  if (problem) {
    throw Shared::Diagnostics::FormatError(CertificateMaterialCheck::DescribeDownloadProblem(*problem, primary_dns_name));
  }

  StagedCertificateFiles staged;
  const ArtifactState* tpm_key = nullptr;
  for (const auto& state : states) {
    if (state.download.Outcome != ConditionalDownloadOutcome::Downloaded) continue;
    if (IsTpmHeldPrivateKey(rule, state.artifact.Type)) {
      tpm_key = &state;  // imported below, never staged as a file
      continue;
    }
    if (CertificateSyncMaterialEquality::IsEquivalent(state.target, state.download.Bytes, state.artifact.Type)) {
      AlignLocalMaterialTimestamp(state.target, state.download.LastModifiedUtc);
      continue;
    }
    if (staged.empty()) logger_.LogInformation("sync: {Domain} updated on server, downloading PEM files", primary_dns_name);
    staged.Stage(state.artifact.Type, state.target, state.download.Bytes, HoldsPrivateKey(state.artifact.Type),
                 state.download.LastModifiedUtc);
  }

  // The key goes into the token before the certificate files are replaced:
  // a failed import keeps the previous key and the deployed files.
  const bool imported =
      tpm_key != nullptr && ImportTpmHeldPrivateKey(primary_dns_name, rule, directory, tpm_key->download.Bytes);
  if (staged.empty() && !imported) {
    logger_.LogInformation("sync: {Domain} unchanged", primary_dns_name);
    if (lifecycle_ != nullptr) {
      lifecycle_->LogPrivateKeyLocation("sync", primary_dns_name, directory, rule, manifest_key_source);
    }
    return SyncStatus::UpToDate;
  }
  for (const auto& file : staged.CommitAll()) {
    logger_.LogInformation("sync: {Domain} wrote {Type} ({Size} bytes)", primary_dns_name, file.type, file.size);
  }
  CertificateTpmKeyDeployment::TryWritePkcs11IntegrationSnippetsAsync(config_, primary_dns_name, directory, rule,
                                                                    logger_, stop);
  if (lifecycle_ != nullptr) {
    lifecycle_->LogPrivateKeyLocation("sync", primary_dns_name, directory, rule, manifest_key_source);
  }
  return SyncStatus::Updated;
}

bool CertificateArtifactSync::WriteBytesToFileIfChangedAsync(std::string_view primary_dns_name, std::string_view type,
                                                             const std::filesystem::path& destination,
                                                             std::string_view bytes, const ClientCertificateRule* rule,
                                                             std::optional<std::chrono::sys_seconds> last_modified,
                                                             std::stop_token stop) {
  if (IsTpmHeldPrivateKey(rule, type)) {
    const std::filesystem::path directory = destination.parent_path();
    return ImportTpmHeldPrivateKey(primary_dns_name, rule, directory.empty() ? "." : directory, bytes);
  }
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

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
                                                 std::function<std::chrono::system_clock::time_point()> utc_now,
                                                 VerifiedDeploySets* verified)
    : client_(std::move(client)),
      config_(config),
      logger_(logger),
      lifecycle_(lifecycle),
      utc_now_(std::move(utc_now)),
      verified_(verified) {}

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
  if (key_labels_ != nullptr) label = key_labels_->Find(primary_dns_name);
  return CertificateTpmKeyDeployment::ImportPrivateKey(config_, rule, primary_dns_name, directory, bytes, logger_,
                                                       label);
}

ConditionalDownloadResult CertificateArtifactSync::TryConditionalDownloadAsync(const std::string& url,
                                                                               const std::filesystem::path& local_path,
                                                                               std::stop_token stop, bool conditional) {
  const std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(Now());
  std::optional<std::chrono::sys_seconds> local_time;
  if (conditional) local_time = DeployFileSystem::TryModificationTime(local_path);
  return Interpret(client_().Send(ConditionalRequest(url, local_time), stop), now);
}

ConditionalDownloadResult CertificateArtifactSync::Interpret(Shared::Http::HttpResponse response,
                                                             std::chrono::sys_seconds now) {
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

Shared::Http::HttpRequest CertificateArtifactSync::ConditionalRequest(
    const std::string& url, std::optional<std::chrono::sys_seconds> local_time) const {
  const std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(Now());
  Shared::Http::HttpRequest request;
  request.method = "GET";
  request.url = url;
  // A file time later than now was never the server's (or the clock was
  // set back): sent as a condition it could earn a 304 for ever.
  if (local_time && *local_time <= now) {
    request.headers.push_back({"If-Modified-Since", HttpDate::Format(*local_time)});
  }
  return request;
}

std::string CertificateArtifactSync::ArtifactUrl(const std::string& base, const Artifact& artifact) {
  return base + "?type=" + SyncUrls::EscapeDataString(artifact.Type);
}

std::filesystem::path CertificateArtifactSync::TargetPath(const std::filesystem::path& directory,
                                                          const Artifact& artifact, const ClientCertificateRule* rule) {
  if (rule != nullptr) {
    auto it = rule->FileNames.find(artifact.Type);
    if (it != rule->FileNames.end()) return directory / it->second;
  }
  return directory / artifact.FileName;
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

ArtifactState::~ArtifactState() {
  if (!CertificateArtifactSync::HoldsPrivateKey(artifact.Type)) return;
  if (local) Shared::Keys::SecureZero(local->data(), local->size());
  Shared::Keys::SecureZero(download.Bytes.data(), download.Bytes.size());
}

// The files of one certificate that differ from what is deployed, until
// they are on disk; key material is wiped when it goes.
struct CertificateArtifactSync::PendingWrites {
  struct File {
    std::string type;
    std::filesystem::path target;
    std::string bytes;
    bool holds_private_key = false;
    std::optional<std::chrono::sys_seconds> last_modified;
  };
  std::vector<File> files;
  // The whole set as it will be (type, content), when it is checked on the
  // writer thread.
  std::vector<std::pair<std::string, std::string>> checked;
  std::vector<StagedCertificateFiles::CommittedFile> committed;
  // The stamps of the set just deployed, taken by the writer right after
  // the commit.
  std::optional<std::uint64_t> stamps;
  ~PendingWrites() {
    for (auto& file : files) Shared::Keys::SecureZero(file.bytes.data(), file.bytes.size());
    for (auto& item : checked) Shared::Keys::SecureZero(item.second.data(), item.second.size());
  }
};

static void ReadDeployedFiles(PreparedCertificate& prepared) {
  for (ArtifactState& state : prepared.states) {
    if (!state.local_time) continue;
    state.local = DeployFileSystem::TryReadFile(state.target, CertificateSyncMaterialEquality::kMaxLocalFileBytes);
    state.local_unreadable = !state.local.has_value();
  }
  prepared.locals_read = true;
}

// The stamps of a deployed set: its directory's own (it moves when an entry
// is added or removed, a leftover temporary file say) and each file's, the
// files checked relative to the open directory. `times`, when given, gets
// each file's modification time.
static std::uint64_t ReadSetStamps(const std::filesystem::path& directory,
                                   const std::vector<std::filesystem::path>& targets,
                                   std::vector<std::optional<std::chrono::sys_seconds>>* times,
                                   bool* directory_exists = nullptr) {
  const DeployFileSystem::Directory opened(directory);
  if (directory_exists != nullptr) *directory_exists = opened.IsOpen();
  std::uint64_t stamps = VerifiedDeploySets::KeyOf(directory);
  std::optional<DeployFileSystem::FileStamp> own = opened.Stamp();
  stamps = VerifiedDeploySets::Mix(stamps, directory, own ? own->identity : 0);
  for (const auto& target : targets) {
    std::optional<DeployFileSystem::FileStamp> stamp;
    if (target.parent_path() != directory) {
      stamp = DeployFileSystem::TryFileStamp(target);
    } else if (opened.IsOpen()) {
      // A missing directory holds no files.
      stamp = opened.StampOf(target.filename().string());
    }
    if (times != nullptr) times->push_back(stamp ? std::optional(stamp->modified) : std::nullopt);
    stamps = VerifiedDeploySets::Mix(stamps, target, stamp ? stamp->identity : 0);
  }
  return stamps;
}

PreparedCertificate CertificateArtifactSync::Prepare(const std::filesystem::path& directory,
                                                     const std::vector<Artifact>& artifacts,
                                                     const ClientCertificateRule* rule) const {
  PreparedCertificate prepared;
  prepared.states.reserve(artifacts.size());
  const bool tpm_custody = CertificateTpmKeyDeployment::IsTpmCustody(config_, rule);
  std::vector<std::filesystem::path> targets;
  for (const auto& artifact : artifacts) {
    // Never written under TPM custody (SyncCertificateAsync says so).
    if (tpm_custody && CertificateTpmKeyDeployment::IsPrivateKeyBundle(artifact.Type)) continue;
    targets.push_back(prepared.states.emplace_back(artifact, TargetPath(directory, artifact, rule)).target);
  }
  std::vector<std::optional<std::chrono::sys_seconds>> times;
  const std::uint64_t stamps = ReadSetStamps(directory, targets, &times, &prepared.directory_exists);
  for (std::size_t i = 0; i < times.size(); ++i) prepared.states[i].local_time = times[i];
  const std::uint64_t key = VerifiedDeploySets::KeyOf(directory);
  if (verified_ != nullptr && verified_->IsVerified(key, stamps)) {
    prepared.found_whole = true;
    return prepared;
  }
  // A damaged deployed set (truncated, unreadable, a new certificate beside
  // the old key after a crash) is fetched without conditions: its file times
  // say nothing about its content, and a 304 would keep it broken.
  ReadDeployedFiles(prepared);
  prepared.damaged = DeployedSetIsDamaged(prepared.states);
  if (verified_ != nullptr) {
    if (prepared.damaged) {
      verified_->Forget(key);
    } else {
      verified_->Remember(key, stamps);
    }
  }
  return prepared;
}

std::vector<Shared::Http::HttpRequest> CertificateArtifactSync::PlannedRequests(
    const PreparedCertificate& prepared, std::string_view request_id, std::string_view primary_dns_name,
    const ClientCertificateRule* rule) const {
  std::vector<Shared::Http::HttpRequest> requests;
  const std::string base = DownloadBaseUrl(request_id, primary_dns_name);
  for (const ArtifactState& state : prepared.states) {
    requests.push_back(
        ConditionalRequest(ArtifactUrl(base, state.artifact), prepared.damaged ? std::nullopt : state.local_time));
    if (IsTpmHeldPrivateKey(rule, state.artifact.Type)) break;
  }
  return requests;
}

SyncStatus CertificateArtifactSync::SyncCertificateAsync(std::string_view request_id,
                                                         std::string_view primary_dns_name,
                                                         const std::filesystem::path& directory,
                                                         const std::vector<Artifact>& artifacts,
                                                         const ClientCertificateRule* rule,
                                                         // The list is already filtered for the key source.
                                                         std::string_view manifest_key_source,
                                                         std::stop_token stop, PreparedCertificate* prepared) {
  const bool tpm_custody = CertificateTpmKeyDeployment::IsTpmCustody(config_, rule);
  std::vector<std::filesystem::path> targets;
  for (const auto& artifact : artifacts) {
    // Under TPM custody the key never lies on disk in the clear.
    if (tpm_custody && CertificateTpmKeyDeployment::IsPrivateKeyBundle(artifact.Type)) {
      logger_.LogWarning("sync: {Domain} {Type} not written: it would hold the private key, which stays in the TPM",
                         primary_dns_name, artifact.Type);
      continue;
    }
    targets.push_back(TargetPath(directory, artifact, rule));
  }
  PreparedCertificate read_now;
  if (prepared == nullptr) {
    read_now = Prepare(directory, artifacts, rule);
    prepared = &read_now;
  }
  // A temporary file of a killed run never survives the next cycle. A
  // directory made just now holds none, and one whose entries have not
  // changed since its set was found whole holds none either.
  // A missing directory (a first deployment) is made on the writer thread
  // with the files when they go there (making a directory costs the file
  // system more than a file does), else here before anything is put in it.
  bool directory_missing = !prepared->directory_exists;
  auto make_directory = [&] {
    if (directory_missing) DeployFileSystem::CreateDeployDirectory(directory);
    directory_missing = false;
  };
  if (deployments_ == nullptr) make_directory();
  if (prepared->directory_exists && !prepared->found_whole) StagedCertificateFiles::RemoveLeftovers(directory, targets);
  std::vector<ArtifactState>& states = prepared->states;
  const bool damaged = prepared->damaged;
  if (damaged) {
    logger_.LogWarning("sync: {Domain} deployed files are damaged or do not belong together; downloading them again",
                       primary_dns_name);
  }

  std::string base = DownloadBaseUrl(request_id, primary_dns_name);
  // Fetches one artifact; a status when the certificate ends here.
  auto fetch = [&](ArtifactState& state, bool conditional) -> std::optional<SyncStatus> {
    const std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(Now());
    state.download = Interpret(
        client_().Send(ConditionalRequest(ArtifactUrl(base, state.artifact),
                                          conditional ? state.local_time : std::nullopt),
                       stop),
        now);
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
    if (auto status = fetch(state, /*conditional=*/!damaged)) {
      make_directory();
      return *status;
    }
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
  const bool downloaded_any = std::any_of(states.begin(), states.end(), [](const ArtifactState& state) {
    return state.download.Outcome == ConditionalDownloadOutcome::Downloaded;
  });
  auto unchanged = [&] {
    make_directory();
    logger_.LogInformation("sync: {Domain} unchanged", primary_dns_name);
    if (lifecycle_ != nullptr) {
      lifecycle_->LogPrivateKeyLocation("sync", primary_dns_name, directory, rule, manifest_key_source);
    }
    return SyncStatus::UpToDate;
  };
  // A downloaded key held in the TPM is imported, never staged as a file;
  // such a certificate is deployed here and now, in the order the import
  // needs.
  const ArtifactState* tpm_key = nullptr;
  for (const auto& state : states) {
    if (state.download.Outcome == ConditionalDownloadOutcome::Downloaded && IsTpmHeldPrivateKey(rule, state.artifact.Type)) {
      tpm_key = &state;
    }
  }
  // Nothing new for a set found whole: it stays as it is.
  if (!downloaded_any && !damaged) return unchanged();
  if (!prepared->locals_read) ReadDeployedFiles(*prepared);
  bool kept_by_304 = std::any_of(states.begin(), states.end(), [](const ArtifactState& state) {
    return state.download.Outcome == ConditionalDownloadOutcome::NotModified;
  });
  // Nothing deployed yet (a first deployment): the check of the material
  // runs on the writer thread before anything is staged, so that the loop
  // goes on meanwhile. Otherwise (files to compare with, a 304 to fall back
  // on) it runs here, first, as before.
  const bool check_on_writer =
      deployments_ != nullptr && tpm_key == nullptr && !kept_by_304 && std::none_of(states.begin(), states.end(), [](const ArtifactState& state) {
        return state.local_time.has_value();
      });
  if (!check_on_writer) make_directory();
  auto writes = std::make_shared<PendingWrites>();
  if (check_on_writer) {
    for (const auto& state : states) {
      if (state.download.Outcome == ConditionalDownloadOutcome::Downloaded) {
        writes->checked.push_back({state.artifact.Type, state.download.Bytes});
      } else if (state.local) {
        writes->checked.push_back({state.artifact.Type, *state.local});
      }
    }
  } else {
    auto problem = find_problem();
    if (problem && kept_by_304) {
      // New downloads that do not belong with the files a 304 kept (a key
      // fetched again beside an older certificate): the kept ones are
      // fetched too, without condition, and the whole set is checked again.
      for (auto& state : states) {
        if (state.download.Outcome != ConditionalDownloadOutcome::NotModified) continue;
        if (auto status = fetch(state, /*conditional=*/false)) return *status;
      }
      problem = find_problem();
    }
    if (problem) {
      throw Shared::Diagnostics::FormatError(
          CertificateMaterialCheck::DescribeDownloadProblem(*problem, primary_dns_name));
    }
  }

  // What really differs goes to disk; the rest only gets the server's time.
  for (auto& state : states) {
    if (state.download.Outcome != ConditionalDownloadOutcome::Downloaded || &state == tpm_key) continue;
    if (!check_on_writer &&
        CertificateSyncMaterialEquality::IsEquivalent(state.target, state.download.Bytes, state.artifact.Type)) {
      AlignLocalMaterialTimestamp(state.target, state.download.LastModifiedUtc);
      continue;
    }
    writes->files.push_back({state.artifact.Type, state.target, std::move(state.download.Bytes),
                             HoldsPrivateKey(state.artifact.Type), state.download.LastModifiedUtc});
  }
  if (writes->files.empty() && tpm_key == nullptr) return unchanged();

  auto announce = [this, name = std::string(primary_dns_name)] {
    logger_.LogInformation("sync: {Domain} updated on server, downloading PEM files", name);
  };
  if (!check_on_writer && !writes->files.empty()) announce();
  auto deploy = [writes, name = std::string(primary_dns_name), directory, targets, stamp = verified_ != nullptr,
                 directory_missing] {
    if (!writes->checked.empty()) {
      std::vector<CertificateMaterialCheck::Item> items;
      for (const auto& [type, content] : writes->checked) items.push_back({type, content});
      if (auto problem = CertificateMaterialCheck::FindProblem(items)) {
        throw Shared::Diagnostics::FormatError(CertificateMaterialCheck::DescribeDownloadProblem(*problem, name));
      }
    }
    if (directory_missing) DeployFileSystem::CreateDeployDirectory(directory);
    StagedCertificateFiles staged;
    staged.RecordIn(directory);
    for (auto& file : writes->files) {
      staged.Stage(file.type, file.target, file.bytes, file.holds_private_key, file.last_modified);
      Shared::Keys::SecureZero(file.bytes.data(), file.bytes.size());
    }
    writes->committed = staged.CommitAll();
    if (stamp) writes->stamps = ReadSetStamps(directory, targets, nullptr);
  };
  auto report = [this, writes, name = std::string(primary_dns_name), directory, rule, targets,
                 key_source = std::string(manifest_key_source), stop] {
    for (const auto& file : writes->committed) {
      logger_.LogInformation("sync: {Domain} wrote {Type} ({Size} bytes)", name, file.type, file.size);
    }
    // The set now deployed is the one just checked whole.
    if (verified_ != nullptr) {
      verified_->Remember(VerifiedDeploySets::KeyOf(directory),
                          writes->stamps ? *writes->stamps : ReadSetStamps(directory, targets, nullptr));
    }
    CertificateTpmKeyDeployment::TryWritePkcs11IntegrationSnippetsAsync(config_, name, directory, rule, logger_, stop);
    if (lifecycle_ != nullptr) lifecycle_->LogPrivateKeyLocation("sync", name, directory, rule, key_source);
  };
  if (tpm_key != nullptr) {
    // The key goes into the token before the certificate files are
    // replaced: a failed import keeps the previous key and the deployed files.
    if (directory_missing) DeployFileSystem::CreateDeployDirectory(directory);
    StagedCertificateFiles staged;
    staged.RecordIn(directory);
    for (auto& file : writes->files) {
      staged.Stage(file.type, file.target, file.bytes, file.holds_private_key, file.last_modified);
    }
    const bool imported = ImportTpmHeldPrivateKey(primary_dns_name, rule, directory, tpm_key->download.Bytes);
    if (staged.empty() && !imported) return unchanged();
    writes->committed = staged.CommitAll();
    report();
  } else if (deployments_ == nullptr) {
    deploy();
    report();
  } else {
    // Made durable on a writer thread while the next certificates go on;
    // its lines and result keep their place (OrderedDeployments).
    deployments_->Deploy(std::move(deploy));
    if (check_on_writer) deployments_->Then(std::move(announce));
    deployments_->Then(std::move(report));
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

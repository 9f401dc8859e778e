#include "agent/sync/certificate_sync_cycle.h"

#include <algorithm>

#include "agent/http/agent_varnel_http_client.h"
#include "agent/keys/agent_client_certificate_loader.h"
#include "agent/sync/certificate_artifact_sync.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/tpm_capacity_probe.h"
#include "agent/sync/certificate_issuer.h"
#include "agent/sync/certificate_key_lifecycle.h"
#include "agent/sync/client_supplied_issuance_service.h"
#include "agent/sync/staged_certificate_key.h"
#include "agent/sync/certificate_material_cleanup.h"
#include "agent/sync/certificate_sync_diagnostics.h"
#include "agent/sync/deploy_file_system.h"
#include "agent/sync/download_lookahead.h"
#include "agent/sync/ordered_deployments.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/base/ascii_text.h"
#include "shared/crypto/guid_text.h"
#include "shared/crypto/platform_ca_crypto.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Configuration::ClientCertificateRule;
using Shared::Configuration::ClientConfig;
using Shared::Base::IsBlank;
using Shared::Diagnostics::ErrorKind;
using Shared::Diagnostics::HttpRequestError;

constexpr std::size_t kMaxAgentIdFileBytes = 4096;

// Appends the scripts of `from` that `to` does not hold yet (ordinal).
void AppendDistinct(std::vector<std::string>& to, const std::vector<std::string>& from) {
  for (const auto& script : from) {
    if (std::find(to.begin(), to.end(), script) == to.end()) to.push_back(script);
  }
}

}  // namespace

void CertificateSyncCycle::PendingHooks::Append(const PendingHooks& other) {
  AppendDistinct(per_certificate, other.per_certificate);
  AppendDistinct(withdrawn, other.withdrawn);
  global = global || other.global;
}

CertificateSyncCycle::CertificateSyncCycle(std::string config_path, std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                                           const CertificateSyncHost& host)
    : config_path_(std::move(config_path)), logger_(std::move(logger)), host_(host), requested_backoff_(host.utc_now) {}

CertificateSyncCycle::~CertificateSyncCycle() = default;

Shared::Http::IHttpClient& CertificateSyncCycle::Client() {
  EnsureHttpClientReady();
  if (!http_client_) throw Shared::Diagnostics::InvalidStateError("The certificate sync has no HTTPS client.");
  return *http_client_;
}

bool CertificateSyncCycle::LoadConfig() {
  try {
    config_ = host_.validator->ValidateAndLoad(config_path_);
    return true;
  } catch (const std::exception& failure) {
    logger_->LogError(failure, "sync: configuration error");
    return false;
  }
}

std::string CertificateSyncCycle::ResolveAgentIdForSync(const ClientConfig& config,
                                                        const std::filesystem::path& certificate_path) {
  std::filesystem::path identity(AgentIdentityPathResolver::ResolveIdentityPath(config));
  if (auto text = DeployFileSystem::TryReadFile(identity / "agent-id", kMaxAgentIdFileBytes)) {
    if (auto id = Shared::Crypto::TryParseGuid(*text)) return *id;
  }
  const std::filesystem::path key_path = Http::AgentVarnelHttpClient::ResolveIdentityKeyPath(config);
  auto certificate = Keys::AgentClientCertificateLoader::LoadClientLeafCertificate(
      config, certificate_path.string(), key_path.string(), Keys::AgentIdentityCertificateLoadPurpose::StartupValidation,
      host_.key_host);
  auto id = Shared::Crypto::PlatformCaCrypto::TryGetClientIdFromCertificate(certificate);
  if (!id) {
    throw Shared::Diagnostics::InvalidStateError("Agent identity certificate does not contain a client ID extension.");
  }
  return *id;
}

std::unique_ptr<Shared::Http::IHttpClient> CertificateSyncCycle::CreateHttpClient(const ClientConfig& config) {
  std::filesystem::path identity(AgentIdentityPathResolver::ResolveIdentityPath(config));
  std::string agent_id = ResolveAgentIdForSync(config, identity / "agent.crt");
  return host_.create_client(config, agent_id);
}

void CertificateSyncCycle::ReleaseHttpClientForExclusiveTpmAccess() {
  // Destroying the client closes its connection and the key store of its
  // signing stage at once; nothing of it outlives this call.
  http_client_.reset();
}

void CertificateSyncCycle::EnsureHttpClientReady() {
  if (!http_client_ && config_) http_client_ = CreateHttpClient(*config_);
}

std::filesystem::path CertificateSyncCycle::ResolveDestinationDir(std::string_view dns_name,
                                                                  const ClientCertificateRule* rule) const {
  auto it = destination_dir_by_dns_.find(dns_name);
  if (it != destination_dir_by_dns_.end()) {
    // An empty entry marks a configured name that cannot be a directory
    // name; joining it again raises the refusal with its message.
    if (it->second.empty()) return CertificateDeployableStoragePaths::JoinDnsDirectory(it->second, dns_name);
    return it->second;
  }
  return CertificateDeployableStoragePaths::ResolveRawDestinationDirectory(*config_, dns_name, rule, &existing_dirs_);
}

SyncResult CertificateSyncCycle::SyncAllCertificatesAsync(std::stop_token stop) {
  // The HTTPS client (connection, TLS context, resolver thread) and the key
  // labels serve this cycle only; the next builds its own. Nothing of them
  // is kept through the wait between cycles.
  struct ReleaseCycleHoldings {
    CertificateSyncCycle& cycle;
    ~ReleaseCycleHoldings() {
      cycle.http_client_.reset();
      cycle.key_labels_ = {};
      cycle.manifest_client_.CompactCache();
    }
  } release{*this};
  PendingHooks pending;
  try {
    SyncResult result = RunSteps(stop, pending);
    owed_.Append(pending);  // nothing is left when the hooks ran
    return result;
  } catch (...) {
    owed_.Append(pending);
    throw;
  }
}

SyncResult CertificateSyncCycle::RunSteps(std::stop_token stop, PendingHooks& pending) {
  // 1. Configuration.
  if (!LoadConfig()) return {false, false, std::string(kConfigurationError)};
  const ClientConfig& config = *config_;

  // 2. Deploy directories.
  existing_dirs_.Clear();
  destination_dir_by_dns_ =
      CertificateDeployableStoragePaths::BuildDestinationDirectoryMap(config, logger_.get(), &existing_dirs_);

  // 3. A fresh mutual-TLS client.
  http_client_.reset();
  try {
    http_client_ = CreateHttpClient(config);
  } catch (const std::exception& failure) {
    logger_->LogError(failure, "sync: could not load agent identity certificate or key (check IdentityPath and KeyCustody)");
    return {false, false, std::string(kIdentityError)};
  }

  // 4-5. The manifest.
  logger_->LogInformation("sync: fetching certificate manifest from {ServerUrl} ({AuthMode})", config.ServerUrl,
                          CertificateSyncDiagnostics::DescribeConnectionAuthMode(config.ServerUrl));
  ManifestFetchResult fetched = manifest_client_.FetchManifestAsync(*http_client_, config.ServerUrl, *logger_, stop);
  if (!fetched.Ok) return {false, fetched.ShouldRetryQuickly, fetched.RetryMessage};
  const std::vector<ManifestEntry>& manifest = *fetched.Entries;

  // 6. How full the TPM is, under TPM custody. A module that cannot be
  // prepared or loaded fails the cycle here.
  if (Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config) == Shared::Keys::AgentKeyCustodyKind::Tpm) {
    Tpm::TpmCapacitySnapshot capacity = Tpm::TpmCapacityProbe::Capture(config, host_.key_host);
    logger_->LogInformation("sync: {CapacityLine}", Tpm::TpmCapacityProbe::FormatOperatorLine(capacity));
    if (capacity.HasNoFreePrivateMemory() ||
        capacity.IsBelowFreePercentThreshold(Tpm::TpmCapacityProbe::ResolveWarnFreePercent(config))) {
      logger_->LogWarning("sync: TPM storage is below the configured free-space warning threshold");
    }
  }

  // 7. What the manifest grants.
  std::size_t downloads = 0, issues = 0, expiring = 0;
  for (const auto& row : manifest) {
    downloads += row.AllowedDownload ? 1 : 0;
    issues += row.AllowedIssue ? 1 : 0;
    expiring += row.IsExpiringSoon ? 1 : 0;
  }
  logger_->LogInformation("sync: manifest loaded {Total} entries ({Download} download, {Issue} issue, {Expiring} expiring soon)",
                          manifest.size(), downloads, issues, expiring);

  // 8. Rows and rules by DNS name; the first of each name wins.
  ManifestByDns latest;
  latest.reserve(manifest.size());
  for (const auto& row : manifest) latest.TryAdd(row.PrimaryDNSName, &row);
  RulesByDns rules;
  rules.reserve(config.CertificateRules.size());
  for (const auto& rule : config.CertificateRules) rules.TryAdd(rule.PrimaryDNSName, &rule);

  key_labels_ = AssignKeyLabels(latest, rules);

  // 9. Withdrawal of certificates that are no longer granted.
  WithdrawalOutcome withdrawal = WithdrawStaleMaterial(latest, rules);
  AppendDistinct(pending.withdrawn, withdrawal.WithdrawHooks);
  pending.global = pending.global || withdrawal.AnyWithdrawn;

  // 10. Issuance.
  std::vector<const ManifestEntry*> rows;
  rows.reserve(latest.size());
  for (const auto& [name, row] : latest.Entries()) rows.push_back(row);
  IssuancePolling polling{host_.utc_now, host_.delay, host_.timings.poll_interval, host_.timings.poll_limit};
  CertificateIssuer* polling_issuer = nullptr;
  ClientSuppliedIssuanceContext client_supplied_context;
  client_supplied_context.client = [this]() -> Shared::Http::IHttpClient& { return Client(); };
  client_supplied_context.release_client = [this] { ReleaseHttpClientForExclusiveTpmAccess(); };
  client_supplied_context.ensure_client = [this] { EnsureHttpClientReady(); };
  client_supplied_context.resolve_destination_dir = [this](std::string_view name, const ClientCertificateRule* rule) {
    return ResolveDestinationDir(name, rule);
  };
  client_supplied_context.poll = [&polling_issuer](std::string_view id, std::string_view name, std::stop_token token) {
    polling_issuer->PollRequestUntilTerminalAsync(id, name, token);
  };
  client_supplied_context.key_labels = &key_labels_;
  client_supplied_context.key_host = host_.key_host;
  client_supplied_context.custody_host.Keys = host_.key_host;
  ClientSuppliedIssuanceService client_supplied(config, *logger_, std::move(client_supplied_context));
  CertificateIssuer issuer([this]() -> Shared::Http::IHttpClient& { return Client(); }, config, *logger_, polling,
                           host_.client_supplied ? host_.client_supplied.get() : &client_supplied);
  polling_issuer = &issuer;
  issuer.SetRequestedBackoff(&requested_backoff_);
  issuer.IssueExpiringCertificatesAsync(rows, rules, stop);

  // The key steps of this cycle: the host's, else the built-in ones.
  CertificateKeyLifecycle key_lifecycle(config, *logger_, host_.key_host,
                                        [this](std::string_view name, const ClientCertificateRule* rule) {
                                          return ResolveDestinationDir(name, rule);
                                        });
  CertificateArtifactSync recovery_downloads([this]() -> Shared::Http::IHttpClient& { return Client(); }, config,
                                             *logger_, &key_lifecycle, host_.utc_now);
  key_lifecycle.SetKeyLabels(&key_labels_);
  key_lifecycle.Bind(&recovery_downloads, [&issuer](const IssueSubmission& submission, std::stop_token token) {
    issuer.TrySubmitIssueRequestAsync(submission, token);
  });
  lifecycle_ = host_.lifecycle ? host_.lifecycle.get() : &key_lifecycle;
  struct ClearLifecycle {
    ICertificateLifecycleSteps*& steps;
    ~ClearLifecycle() { steps = nullptr; }
  } clear_lifecycle{lifecycle_};

  // 11. Nothing granted: a success that runs no hook.
  if (manifest.empty()) {
    bool any_requested = std::any_of(rules.Entries().begin(), rules.Entries().end(),
                                     [](const auto& entry) { return entry.second->Requested; });
    if (any_requested) {
      logger_->LogInformation(
          "sync: manifest empty for download; issuance was attempted for Requested certificates in agent config "
          "(grant Download in Varnel to sync PEM files)");
    } else {
      logger_->LogInformation("sync: no certificates for this agent -- grant a policy with download in Varnel");
    }
    // Material withdrawn just now: its services must hear of it, or they
    // stay pointed at removed files.
    if (withdrawal.AnyWithdrawn) {
      PendingHooks due = owed_;
      due.Append(pending);
      owed_ = PendingHooks{};
      pending = PendingHooks{};
      if (!RunPostHooks(due, stop)) return {false, false, std::string(kHooksInterrupted)};
    }
    return {true, false, std::string()};
  }

  // 12. Downloads.
  bool all_synced = true;
  if (!DownloadGrantedCertificates(latest, rules, pending, all_synced, stop)) {
    return {false, true, std::string(kUnreachable)};
  }

  // 13. Private keys that went missing; a server that cannot be reached
  // ends the cycle as it does during the downloads.
  if (!lifecycle_->IssueMissingLocalPrivateKeyCertificatesAsync(latest, rules, stop)) {
    return {false, true, std::string(kUnreachable)};
  }

  // 14. Post hooks, including those owed by earlier cycles that ended early.
  // A stopping agent keeps them owed rather than starting scripts it would
  // abandon at once; a cycle whose hooks a stop cut short is not complete.
  PendingHooks due = owed_;
  due.Append(pending);
  owed_ = PendingHooks{};
  pending = PendingHooks{};
  if (!RunPostHooks(due, stop)) return {false, false, std::string(kHooksInterrupted)};

  // 15. Done.
  if (all_synced) return {true, false, std::string()};
  return {false, false, std::string(kIncomplete)};
}

Keys::CertificateKeyLabels::LabelsByDns CertificateSyncCycle::AssignKeyLabels(const ManifestByDns& manifest,
                                                                             const RulesByDns& rules) const {
  // Two granted certificates never share a key label or key file, whichever
  // road (download, import, generation on this host) stores their keys.
  std::vector<Keys::CertificateKeyLabels::Certificate> certificates;
  certificates.reserve(manifest.size());
  for (const auto& [name, row] : manifest.Entries()) {
    const ClientCertificateRule* const* rule_entry = rules.Find(row->PrimaryDNSName);
    const ClientCertificateRule* rule = rule_entry != nullptr ? *rule_entry : nullptr;
    try {
      certificates.push_back({row->PrimaryDNSName, rule, ResolveDestinationDir(row->PrimaryDNSName, rule).native()});
    } catch (const Shared::Diagnostics::Error&) {
      // A name or custody that cannot be used fails that certificate later.
    }
  }
  return Keys::CertificateKeyLabels::Assign(*config_, certificates, *logger_);
}

bool CertificateSyncCycle::DownloadGrantedCertificates(const ManifestByDns& manifest, const RulesByDns& rules,
                                                       PendingHooks& pending, bool& all_synced, std::stop_token stop) {
  const ClientConfig& config = *config_;
  // Certificates are made durable on writer threads while the next ones are
  // fetched; everything else keeps manifest order.
  OrderedDeployments deployments(*logger_);
  Shared::Diagnostics::ILogger& log = deployments.Logger();
  CertificateArtifactSync artifacts([this]() -> Shared::Http::IHttpClient& { return Client(); }, config, log,
                                    lifecycle_, host_.utc_now, &verified_sets_);
  artifacts.UseDeployments(&deployments);
  artifacts.SetKeyLabels(&key_labels_);
  // Logs a certificate's failure; true when the server became unreachable.
  auto report_failure = [&](const std::string& domain, std::exception_ptr error) {
    all_synced = false;
    try {
      std::rethrow_exception(error);
    } catch (const HttpRequestError& failure) {
      if (failure.Inner() != nullptr && failure.Inner()->Kind() == ErrorKind::kSocket) {
        log.LogError("sync: varnel unreachable while downloading {Domain}", domain);
        return true;
      }
      log.LogError("sync: failed for {Domain}: {Detail}", domain,
                   CertificateSyncDiagnostics::DescribeTlsHandshakeHint(failure));
    } catch (const Shared::Diagnostics::Error& failure) {
      // Send failures arrive as HTTP request errors. A bare I/O error is the
      // local file system and a format error the server's material; their
      // own sentences say what failed, where the network wording would
      // blame the connection.
      bool local = failure.Kind() == ErrorKind::kIo || failure.Kind() == ErrorKind::kFormat;
      log.LogError("sync: failed for {Domain}: {Detail}", domain,
                   local ? failure.Message() : CertificateSyncDiagnostics::DescribeTlsHandshakeHint(failure));
    } catch (const std::exception& failure) {
      log.LogError("sync: failed for {Domain}: {Detail}", domain,
                   CertificateSyncDiagnostics::DescribeTlsHandshakeHint(failure));
    }
    return false;
  };
  std::vector<const ManifestEntry*> downloadable;
  for (const auto& [name, row_pointer] : manifest.Entries()) {
    // A row whose material the withdrawal removes (a replacement this host
    // may not issue) is not brought back: it would be withdrawn again.
    if (row_pointer->AllowedDownload && !CertificateMaterialCleanup::ShouldWithdrawLocalMaterial(row_pointer, true)) {
      downloadable.push_back(row_pointer);
    }
  }
  // Where a row's files go and which artifacts it gets.
  struct Plan {
    const ClientCertificateRule* rule = nullptr;
    std::filesystem::path directory;
    std::vector<Artifact> list;
    std::size_t expanded = 0;
  };
  auto plan_row = [&](const ManifestEntry& row) {
    Plan plan;
    const ClientCertificateRule* const* rule_entry = rules.Find(row.PrimaryDNSName);
    plan.rule = rule_entry != nullptr ? *rule_entry : nullptr;
    plan.directory = ResolveDestinationDir(row.PrimaryDNSName, plan.rule);
    auto expanded =
        Shared::Configuration::CertificateDownload::Expand(CertificateSyncKeyCustody::ResolveDownloadTokens(config, plan.rule));
    plan.expanded = expanded.size();
    plan.list = CertificateSyncKeyCustody::FilterDownloadArtifacts(expanded, row.KeySource, config, plan.rule);
    return plan;
  };
  // The next rows' requests go ahead on the connection while this one is
  // handled.
  DownloadLookahead lookahead(downloadable.size(), [&](std::size_t index) {
    const ManifestEntry& row = *downloadable[index];
    Plan plan = plan_row(row);
    DownloadLookahead::Item item{plan.directory, artifacts.Prepare(plan.directory, plan.list, plan.rule), {}};
    item.requests = artifacts.PlannedRequests(item.prepared, row.RequestId, row.PrimaryDNSName, plan.rule);
    return item;
  });
  for (std::size_t index = 0; index < downloadable.size(); ++index) {
    const ManifestEntry& row = *downloadable[index];
    if (stop.stop_requested()) break;
    const std::string& domain = row.PrimaryDNSName;
    deployments.BeginCertificate();
    try {
      std::optional<PreparedCertificate> prepared = lookahead.Advance(index, Client());
      auto [rule, directory, list, expanded] = plan_row(row);
      if (list.size() < expanded) {
        log.LogInformation("sync: {Domain} skipping private key download (client-supplied key stays on agent)",
                           domain);
      }
      SyncStatus status =
          artifacts.SyncCertificateAsync(row.RequestId, domain, directory, list, rule, row.KeySource, stop,
                                         prepared ? &*prepared : nullptr);
      deployments.OnFailure([&report_failure, domain](std::exception_ptr error) { report_failure(domain, error); });
      deployments.Then([this, &config, &pending, &all_synced, status, domain, hook_rule = rule,
                        deployed_in = directory, deployed = list, stop] {
        if (status == SyncStatus::Updated || status == SyncStatus::UpToDate) {
          // A key generated for this certificate takes over once the
          // certificate that carries it is deployed.
          StagedCertificateKey::TryPromote(config, domain, hook_rule, deployed_in, host_.key_host,
                                           [this](std::string_view dns_name, const ClientCertificateRule* r) {
                                             return ResolveDestinationDir(dns_name, r);
                                           },
                                           *logger_, stop);
          CertificateMaterialCleanup::RecordDeployedMaterial(config, hook_rule, deployed_in, deployed);
        }
        switch (status) {
          case SyncStatus::Updated:
            pending.global = true;
            if (hook_rule != nullptr && !IsBlank(hook_rule->PostHookScript)) {
              AppendDistinct(pending.per_certificate, {hook_rule->PostHookScript});
            }
            break;
          case SyncStatus::NotFound:
          case SyncStatus::Error:
            all_synced = false;
            break;
          case SyncStatus::UpToDate:
            break;
        }
      });
    } catch (...) {
      if (report_failure(domain, std::current_exception())) {
        deployments.Settle(/*all=*/true);
        return false;
      }
    }
    deployments.Settle(/*all=*/false);
  }
  deployments.Settle(/*all=*/true);
  return true;
}

WithdrawalOutcome CertificateSyncCycle::WithdrawStaleMaterial(const ManifestByDns& manifest, const RulesByDns& rules) {
  const ClientConfig& config = *config_;
  CertificateMaterialCleanup cleanup(config, *logger_, host_.key_host,
                                     [this](std::string_view name, const ClientCertificateRule* rule) {
                                       return ResolveDestinationDir(name, rule);
                                     });
  cleanup.SetKeyLabels(&key_labels_);
  WithdrawalOutcome outcome = cleanup.WithdrawStaleMaterial(manifest, rules);
  auto custody = Shared::Keys::AgentKeyCustodyResolver::ResolveGlobal(config);
  if (outcome.AnyWithdrawn &&
      (custody == Shared::Keys::AgentKeyCustodyKind::TpmWrappedDisk || custody == Shared::Keys::AgentKeyCustodyKind::Tpm)) {
    // Destroying keys may have used a module instance of its own; the
    // shared one is set up again with no TLS session holding its handles.
    Keys::AgentPrivateKeyStoreFactory::QuiesceSharedPkcs11AfterExclusiveUse(config, host_.key_host);
    ReleaseHttpClientForExclusiveTpmAccess();
    EnsureHttpClientReady();
  }
  return outcome;
}

bool CertificateSyncCycle::RunPostHooks(const PendingHooks& pending, std::stop_token stop) {
  bool left_running = false;
  auto run = [&](const std::string& script) {
    if (host_.hook_runner.RunAsync(script, *logger_, stop) == Integrations::Generic::PostHookOutcome::kLeftRunning) {
      left_running = true;
    }
  };
  // Runs `scripts` in order; when a stop comes first, the scripts not yet
  // started stay owed in `owed` and false is returned.
  auto run_all = [&](const std::vector<std::string>& scripts, std::vector<std::string>& owed) {
    for (std::size_t i = 0; i < scripts.size(); ++i) {
      if (stop.stop_requested()) {
        AppendDistinct(owed, {scripts.begin() + static_cast<std::ptrdiff_t>(i), scripts.end()});
        return false;
      }
      run(scripts[i]);
    }
    return true;
  };
  if (!run_all(pending.per_certificate, owed_.per_certificate)) {
    AppendDistinct(owed_.withdrawn, pending.withdrawn);
    owed_.global = owed_.global || pending.global;
    return false;
  }
  if (!run_all(pending.withdrawn, owed_.withdrawn)) {
    owed_.global = owed_.global || pending.global;
    return false;
  }
  if (pending.global && config_ && !IsBlank(config_->PostHookScript)) {
    if (stop.stop_requested()) {
      owed_.global = true;
      return false;
    }
    run(config_->PostHookScript);
  }
  return !left_running;
}

}  // namespace Varnel::Agent::Sync

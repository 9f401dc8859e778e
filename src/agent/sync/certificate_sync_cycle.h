// One certificate-sync cycle: everything the sync worker does between two
// waits. It re-reads and validates agent.conf, computes every certificate's
// deploy directory, builds a fresh mutual-TLS client, fetches the manifest
// (entity-tag cache), asks the server to issue what is due, downloads and
// deploys each granted certificate and runs the post hooks, and returns a
// SyncResult that decides the worker's next wait and the status row.
//
// Post hooks owed by a cycle that ended early after it had updated or
// withdrawn material (unreachable server, empty manifest, unhandled error,
// a stop before the hooks had started) are kept and run at the end of the
// next cycle that completes, so no update goes without its hook.
//
// Owned by CertificateSyncService, which keeps it (and so the manifest cache)
// for the life of the process; the HTTPS client and the key labels live only
// while a cycle runs. Used only on the sync worker thread.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_CYCLE_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_CYCLE_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "shared/http/http_client.h"
#include "agent/keys/material/certificate_key_labels.h"
#include "agent/sync/certificate_deployable_storage_paths.h"
#include "agent/sync/certificate_lifecycle_steps.h"
#include "agent/sync/certificate_manifest_client.h"
#include "agent/sync/certificate_sync_host.h"
#include "agent/sync/requested_issuance_backoff.h"
#include "agent/sync/verified_deploy_sets.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

struct SyncResult {
  bool Success = false;
  bool ShouldRetryQuickly = false;
  // The operator summary of a failure (empty on success).
  std::string RetryMessage;
};

class CertificateSyncCycle {
 public:
  static constexpr std::string_view kConfigurationError = "configuration error (check agent.conf)";
  static constexpr std::string_view kIdentityError =
      "could not load agent identity certificate or key (check IdentityPath and KeyCustody)";
  static constexpr std::string_view kUnreachable =
      "varnel unreachable (check ServerUrl and that the service is running)";
  static constexpr std::string_view kIncomplete =
      "one or more certificates could not be synced (see per-domain sync lines above)";
  static constexpr std::string_view kHooksInterrupted =
      "the agent stopped before the post hooks were through (see the post-hook lines above)";

  CertificateSyncCycle(std::string config_path, std::shared_ptr<Shared::Diagnostics::ILogger> logger,
                       const CertificateSyncHost& host);
  ~CertificateSyncCycle();
  CertificateSyncCycle(const CertificateSyncCycle&) = delete;
  CertificateSyncCycle& operator=(const CertificateSyncCycle&) = delete;

  // The cycle. Failures other than those it turns into a result propagate;
  // hooks owed at that point are kept for the next completed cycle.
  SyncResult SyncAllCertificatesAsync(std::stop_token stop);

  // Loads and validates agent.conf into the configuration; false (logged as
  // "sync: configuration error") keeps the previous configuration.
  bool LoadConfig();

  // A mutual-TLS client for the agent id of the identity directory.
  std::unique_ptr<Shared::Http::IHttpClient> CreateHttpClient(const Shared::Configuration::ClientConfig& config);

  // The "agent-id" file's GUID when it parses, else the client-ID extension
  // of the identity certificate (InvalidStateError when it has none).
  std::string ResolveAgentIdForSync(const Shared::Configuration::ClientConfig& config,
                                    const std::filesystem::path& certificate_path);

  // Drops the cycle's HTTPS client and everything it held.
  void ReleaseHttpClientForExclusiveTpmAccess();
  // Builds the client again when it was released and a configuration exists.
  void EnsureHttpClientReady();

  // The deploy directory of a DNS name: its entry in the destination map,
  // else the raw directory. InvalidStateError for a name that cannot be a
  // directory name.
  std::filesystem::path ResolveDestinationDir(std::string_view dns_name,
                                              const Shared::Configuration::ClientCertificateRule* rule) const;

  // Releases the HTTPS client (the worker does this when its loop ends).
  void DisposeHttpClient() { http_client_.reset(); }

  const CertificateManifestClient& ManifestClient() const { return manifest_client_; }
  const std::optional<Shared::Configuration::ClientConfig>& Config() const { return config_; }
  bool HasOwedHooks() const { return !owed_.per_certificate.empty() || !owed_.withdrawn.empty() || owed_.global; }

 private:
  // Hooks a cycle has earned but not yet run.
  struct PendingHooks {
    std::vector<std::string> per_certificate;
    std::vector<std::string> withdrawn;
    bool global = false;  // something changed or was withdrawn
    void Append(const PendingHooks& other);
  };

  SyncResult RunSteps(std::stop_token stop, PendingHooks& pending);
  // Step 12; returns false when the server became unreachable.
  // The key labels of the granted certificates: every step of the cycle
  // that stores, finds or names a certificate's key takes its label here.
  Keys::CertificateKeyLabels::LabelsByDns AssignKeyLabels(const ManifestByDns& manifest,
                                                          const RulesByDns& rules) const;
  bool DownloadGrantedCertificates(const ManifestByDns& manifest, const RulesByDns& rules, PendingHooks& pending,
                                   bool& all_synced, std::stop_token stop);
  // Step 9: removes the material of certificates no longer granted.
  WithdrawalOutcome WithdrawStaleMaterial(const ManifestByDns& manifest, const RulesByDns& rules);
  // Runs the hooks in their order; those a stop keeps from starting stay
  // owed. False when a stop kept a hook from starting or left one running.
  bool RunPostHooks(const PendingHooks& pending, std::stop_token stop);
  Shared::Http::IHttpClient& Client();

  const std::string config_path_;
  const std::shared_ptr<Shared::Diagnostics::ILogger> logger_;
  const CertificateSyncHost host_;

  std::unique_ptr<Shared::Http::IHttpClient> http_client_;
  std::optional<Shared::Configuration::ClientConfig> config_;
  CertificateManifestClient manifest_client_;
  DestinationDirectoryMap destination_dir_by_dns_;
  // The deploy directories found on disk this cycle (listed once per parent).
  mutable ExistingDnsDirectories existing_dirs_;
  VerifiedDeploySets verified_sets_;
  // The key steps of the running cycle (null between cycles).
  ICertificateLifecycleSteps* lifecycle_ = nullptr;
  // The running cycle's AssignKeyLabels.
  Keys::CertificateKeyLabels::LabelsByDns key_labels_;
  PendingHooks owed_;
  RequestedIssuanceBackoff requested_backoff_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_CYCLE_H_

// The cycle's steps around a synced certificate's private key: the
// private-key location line after each certificate is synced, and the pass after the downloads that re-obtains
// the keys of synced certificates that have none usable on this host (a
// server-generated key is fetched again; otherwise, or when that fails, the
// certificate is issued anew through the issuance pass).
//
// One instance per cycle, used on the sync worker thread; it borrows the
// cycle's configuration, logger, artifact downloader and issuer.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_KEY_LIFECYCLE_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_KEY_LIFECYCLE_H_

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string_view>

#include "agent/keys/agent_key_store_host.h"
#include "agent/sync/certificate_artifact_sync.h"
#include "agent/sync/certificate_lifecycle_steps.h"
#include "agent/sync/certificate_material_cleanup.h"
#include "agent/sync/client_supplied_issuance.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

// Submits one certificate through the issuance pass's key-source plan.
using IssueSubmitter = std::function<void(const IssueSubmission& submission, std::stop_token stop)>;

class CertificateKeyLifecycle final : public ICertificateLifecycleSteps {
 public:
  CertificateKeyLifecycle(const Shared::Configuration::ClientConfig& config, Shared::Diagnostics::ILogger& logger,
                          Keys::AgentKeyStoreHost key_host, DestinationDirResolver resolve_destination_dir);

  // The downloader and submitter of the cycle; set before the missing-key
  // pass runs.
  void Bind(CertificateArtifactSync* artifacts, IssueSubmitter submit);

  bool IssueMissingLocalPrivateKeyCertificatesAsync(const ManifestByDns& manifest, const RulesByDns& rules,
                                                    std::stop_token stop) override;
  void LogPrivateKeyLocation(std::string_view prefix, std::string_view primary_dns_name,
                             const std::filesystem::path& directory,
                             const Shared::Configuration::ClientCertificateRule* rule,
                             std::string_view manifest_key_source) override;

  // Fetches a server-generated key again; true when a key was written, or
  // the fetched or unchanged key makes the key usable. A key that does not
  // belong to the deployed certificate is never written.
  bool TryRecoverServerGeneratedPrivateKeyAsync(const ManifestEntry& entry,
                                                const Shared::Configuration::ClientCertificateRule* rule,
                                                const std::filesystem::path& directory, std::stop_token stop);

 private:
  bool HasUsableKey(const ManifestEntry& entry, const Shared::Configuration::ClientCertificateRule* rule,
                    const std::filesystem::path& directory) const;

  const Shared::Configuration::ClientConfig& config_;
  Shared::Diagnostics::ILogger& logger_;
  Keys::AgentKeyStoreHost key_host_;
  DestinationDirResolver resolve_destination_dir_;
  CertificateArtifactSync* artifacts_ = nullptr;
  IssueSubmitter submit_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_KEY_LIFECYCLE_H_

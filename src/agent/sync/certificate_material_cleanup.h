// Withdrawal of certificates no longer granted: before any issuance the
// cycle removes the local material of every certificate the server no
// longer grants to this host (no manifest row, a row that allows neither
// download nor is being issued or re-keyed, or a demanded replacement that
// may not be issued). Removing means destroying the certificate's private
// key in its store and deleting the files the agent deployed for it
// (DeployedMaterialRecord), then the deploy directory when nothing else is
// left in it.
//
// What is never touched: files the agent did not record (an operator's own
// files, a key store's own subdirectories), the identity key file, keys
// under the agent's own labels, and a key label that a certificate which
// stays granted still maps to. A granted certificate whose replacement is
// being issued keeps its material; the replacement's download replaces it.
//
// One instance per cycle, used on the sync worker thread; it borrows the
// cycle's configuration and logger.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_MATERIAL_CLEANUP_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_MATERIAL_CLEANUP_H_

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/agent_key_store_host.h"
#include "agent/sync/certificate_lifecycle_steps.h"
#include "agent/sync/certificate_manifest.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/certificate_download.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

// The deploy directory of a DNS name (the cycle's ResolveDestinationDir).
using DestinationDirResolver =
    std::function<std::filesystem::path(std::string_view, const Shared::Configuration::ClientCertificateRule*)>;

class CertificateMaterialCleanup {
 public:
  using NameSet = std::set<std::string, Shared::Base::CaseInsensitiveLess>;

  CertificateMaterialCleanup(const Shared::Configuration::ClientConfig& config, Shared::Diagnostics::ILogger& logger,
                             Keys::AgentKeyStoreHost key_host, DestinationDirResolver resolve_destination_dir);

  // Whether local material that exists is to be removed for this row (null:
  // the manifest has no row for the name).
  static bool ShouldWithdrawLocalMaterial(const ManifestEntry* entry, bool local_material_exists);

  // The whole pass; the hooks of the withdrawn certificates and whether any
  // material was removed.
  WithdrawalOutcome WithdrawStaleMaterial(const ManifestByDns& manifest, const RulesByDns& rules);

  // Manifest names, rule names, and the names of storage subdirectories
  // that hold a record of deployed material.
  NameSet DiscoverWithdrawCandidateDnsNames(const ManifestByDns& manifest, const RulesByDns& rules) const;

  // The deploy directory holds at least one file the agent recorded there.
  bool LocalMaterialExists(std::string_view primary_dns_name,
                           const Shared::Configuration::ClientCertificateRule* rule) const;

  // Destroys the certificate's keys (except labels in `labels_in_use`) and
  // deletes its recorded files; true when a file was deleted.
  bool TryWithdraw(std::string_view primary_dns_name, const Shared::Configuration::ClientCertificateRule* rule,
                   const ManifestEntry* entry, const NameSet& labels_in_use);

  // The key labels a certificate maps to: labels named by the key files in
  // its deploy directory and its default object label (reserved ones left
  // out).
  std::vector<std::string> CollectTpmObjectLabels(std::string_view primary_dns_name,
                                                  const Shared::Configuration::ClientCertificateRule* rule,
                                                  const std::filesystem::path& directory) const;

  // Records the files of a synced certificate in its deploy directory: the
  // artifacts of `artifacts` (under the rule's file names) and the key files
  // of its custody that exist.
  static void RecordDeployedMaterial(const Shared::Configuration::ClientConfig& config,
                                     const Shared::Configuration::ClientCertificateRule* rule,
                                     const std::filesystem::path& directory,
                                     const std::vector<Shared::Configuration::CertificateDownload::Item>& artifacts);

 private:
  void DestroyKeys(std::string_view primary_dns_name, const Shared::Configuration::ClientCertificateRule* rule,
                   const std::vector<std::string>& labels);
  bool TryDeleteFile(const std::filesystem::path& directory, const std::string& file_name,
                     std::string_view primary_dns_name);
  bool IsProtectedKeyPath(const std::filesystem::path& path) const;

  const Shared::Configuration::ClientConfig& config_;
  Shared::Diagnostics::ILogger& logger_;
  Keys::AgentKeyStoreHost key_host_;
  DestinationDirResolver resolve_destination_dir_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_MATERIAL_CLEANUP_H_

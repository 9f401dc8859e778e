// Steps of the sync cycle that belong to the certificate's key beyond
// download and deployment: re-obtaining private keys that went missing, and
// the private-key location line after each certificate. (Withdrawal is
// CertificateMaterialCleanup.)
// The cycle calls them at their places (CertificateKeyLifecycle; tests may
// put other steps in the host).
//
// Implementations run on the sync worker thread, inside the cycle.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_LIFECYCLE_STEPS_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_LIFECYCLE_STEPS_H_

#include <filesystem>
#include <stop_token>
#include <string_view>
#include <string>
#include <vector>

#include "agent/sync/certificate_manifest.h"
#include "agent/sync/dns_name_map.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Sync {

using ManifestByDns = DnsNameMap<const ManifestEntry*>;
using RulesByDns = DnsNameMap<const Shared::Configuration::ClientCertificateRule*>;

struct WithdrawalOutcome {
  // Post-hook scripts of the certificates whose material was removed.
  std::vector<std::string> WithdrawHooks;
  bool AnyWithdrawn = false;
};

class ICertificateLifecycleSteps {
 public:
  virtual ~ICertificateLifecycleSteps() = default;

  // Re-obtains or re-requests the keys of synced certificates that lack a
  // usable one; handles each certificate's failure itself. False when the
  // server could not be reached (the cycle then ends as after a download
  // that could not reach it).
  virtual bool IssueMissingLocalPrivateKeyCertificatesAsync(const ManifestByDns& manifest, const RulesByDns& rules,
                                                           std::stop_token stop) = 0;

  // Logs where the private key of a synced certificate is, with `prefix`
  // ("sync") before the line.
  virtual void LogPrivateKeyLocation(std::string_view prefix, std::string_view primary_dns_name,
                                     const std::filesystem::path& directory,
                                     const Shared::Configuration::ClientCertificateRule* rule,
                                     std::string_view manifest_key_source) = 0;

};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_LIFECYCLE_STEPS_H_

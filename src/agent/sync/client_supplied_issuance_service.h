// Issuance with a key generated on this host: reads the certificate's
// catalogue detail, works out the key-custody requirement and the CSR
// subject, generates the key in the best custody tier the requirement and
// the host allow (with the cycle's HTTPS client released and the shared
// PKCS#11 module held exclusively while the TPM may be used), checks the
// result against strict requirements, posts the CSR and follows the request.
// The private key never leaves the host.
//
// The new key is staged (StagedCertificateKey): the key the deployed
// certificate uses stays in place until the new certificate is downloaded,
// so a refused, pending or lost request leaves the deployed pair working.
//
// One instance per cycle, used on the sync worker thread; it borrows the
// cycle's configuration, logger and client.
#ifndef VARNEL_AGENT_SYNC_CLIENT_SUPPLIED_ISSUANCE_SERVICE_H_
#define VARNEL_AGENT_SYNC_CLIENT_SUPPLIED_ISSUANCE_SERVICE_H_

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/agent_key_store_host.h"
#include "agent/keys/custody/agent_key_custody_probe.h"
#include "agent/sync/certificate_material_cleanup.h"
#include "agent/sync/client_supplied_issuance.h"
#include "agent/sync/deploy_key_names.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"
#include "shared/http/http_client.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/certificate_key_algorithm_kind.h"
#include "shared/keys/certificate_key_custody_kind.h"

namespace Varnel::Agent::Sync {

// What the service takes from the cycle.
struct ClientSuppliedIssuanceContext {
  std::function<Shared::Http::IHttpClient&()> client;
  // ReleaseHttpClientForExclusiveTpmAccess and EnsureHttpClientReady.
  std::function<void()> release_client;
  std::function<void()> ensure_client;
  DestinationDirResolver resolve_destination_dir;
  // Follows a request until it ends (the issuance pass's polling).
  std::function<void(std::string_view request_id, std::string_view primary_dns_name, std::stop_token stop)> poll;
  // The cycle's key labels (CertificateKeyLabels::Assign), owned by the
  // cycle; null: every name has its default label.
  const DeployKeyNames::AssignedLabels* key_labels = nullptr;
  Keys::AgentKeyStoreHost key_host = Keys::AgentKeyStoreHost::System();
  Keys::AgentKeyCustodyHost custody_host = Keys::AgentKeyCustodyHost::System();
};

class ClientSuppliedIssuanceService final : public IClientSuppliedIssuance {
 public:
  static constexpr std::string_view kObjectMissing = "TPM PKCS#11 object was not found after key generation.";
  static constexpr std::string_view kLabelMissing = "TPM object label is missing from the generated key reference.";

  ClientSuppliedIssuanceService(const Shared::Configuration::ClientConfig& config, Shared::Diagnostics::ILogger& logger,
                                ClientSuppliedIssuanceContext context);

  ClientSuppliedIssueResult TrySubmitIssueRequestClientSuppliedAsync(const IssueSubmission& submission,
                                                                     Shared::Keys::CertificateKeyAlgorithmKind algorithm,
                                                                     std::stop_token stop) override;

  // Agent-wide custody TpmWrappedDisk or Tpm.
  static bool ClientSuppliedIssuanceMayUseTpm(const Shared::Configuration::ClientConfig& config);
  static Shared::Keys::CertificateKeyCustodyKind ResolveEffectiveIssueKeyCustody(
      std::optional<Shared::Keys::CertificateKeyCustodyKind> manifest,
      std::optional<Shared::Keys::CertificateKeyCustodyKind> catalogue);
  static std::string FormatKeyCustodyRequirement(Shared::Keys::CertificateKeyCustodyKind requirement);
  static std::optional<std::string> TryDescribeStrictKeyCustodyViolation(Shared::Keys::CertificateKeyCustodyKind effective,
                                                                         Shared::Keys::AgentKeyCustodyKind storage);
  static std::string DescribeNoClientSuppliedCustodyTier(Shared::Keys::CertificateKeyAlgorithmKind algorithm,
                                                         Shared::Keys::CertificateKeyCustodyKind effective);
  static std::vector<std::string> ResolveDNSNamesForClientCsr(std::string_view primary_dns_name,
                                                              const std::vector<std::string>& catalogue_dns_names);

 private:
  ClientSuppliedIssueResult Core(const IssueSubmission& submission, Shared::Keys::CertificateKeyAlgorithmKind algorithm,
                                 std::stop_token stop);
  // Whether the TPM store opens the object of `object_label` (staged or
  // promoted); else `error` holds the operator text.
  bool TryVerifyTpmObjectLabelExists(const Shared::Configuration::ClientCertificateRule* rule,
                                     std::string_view object_label, std::string& error) const;

  const Shared::Configuration::ClientConfig& config_;
  Shared::Diagnostics::ILogger& logger_;
  ClientSuppliedIssuanceContext context_;
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CLIENT_SUPPLIED_ISSUANCE_SERVICE_H_

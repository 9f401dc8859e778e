// The TPM side of deploying a certificate whose key custody is the TPM: the
// downloaded private key goes into the token (never into a PEM file), the
// bundles that would carry it in the clear ("concat", "pem-bundle") are not
// written, and the OpenSSL PKCS#11 snippet is written beside the key
// reference.
//
// Static; called on the certificate sync thread.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_TPM_KEY_DEPLOYMENT_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_TPM_KEY_DEPLOYMENT_H_

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

class CertificateTpmKeyDeployment {
 public:
  // The certificate's custody is the TPM.
  static bool IsTpmCustody(const Shared::Configuration::ClientConfig& config,
                           const Shared::Configuration::ClientCertificateRule* rule);

  // A bundle type that holds the private key next to the certificates.
  static bool IsPrivateKeyBundle(std::string_view type);

  // Imports the downloaded key into the token. True when it was imported,
  // false when the token already holds it; a failed import throws
  // InvalidStateError with the operator sentence (the previous key stays).
  static bool ImportPrivateKey(const Shared::Configuration::ClientConfig& config,
                               const Shared::Configuration::ClientCertificateRule* rule,
                               std::string_view primary_dns_name, const std::filesystem::path& directory,
                               std::string_view pem_bytes, Shared::Diagnostics::ILogger& logger,
                               const std::optional<std::string>& object_label);

  // Under TPM custody, with a readable key reference in `directory`: writes
  // "openssl-pkcs11.conf" and logs "sync: {Domain} wrote PKCS#11
  // integration snippet {Path}". I/O errors and cancellation propagate.
  static void TryWritePkcs11IntegrationSnippetsAsync(const Shared::Configuration::ClientConfig& config,
                                                     std::string_view primary_dns_name,
                                                     const std::filesystem::path& directory,
                                                     const Shared::Configuration::ClientCertificateRule* rule,
                                                     Shared::Diagnostics::ILogger& logger, std::stop_token stop);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_TPM_KEY_DEPLOYMENT_H_

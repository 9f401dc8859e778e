/*
 * Holds the sync's TPM-custody steps. IsTpmCustody asks the custody resolver, and
 * IsPrivateKeyBundle flags the download types that would embed the key. ImportPrivateKey passes
 * the downloaded PEM to the TPM importer and turns a failed import into an InvalidStateError.
 * TryWritePkcs11IntegrationSnippetsAsync writes the OpenSSL PKCS#11 config next to a key reference
 * that is already on disk. The calls share no state.
 */
#include "agent/sync/certificate_tpm_key_deployment.h"

#include "agent/integrations/openssl_pkcs11_config_writer.h"
#include "agent/keys/material/agent_key_material_persistence.h"
#include "agent/keys/material/agent_tpm_privkey_importer.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/keys/tpm_pkcs11_module_locator.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Configuration::ClientCertificateRule;
using Shared::Configuration::ClientConfig;
using Shared::Keys::AgentKeyCustodyKind;

// Looks up the rule's file name for a download type and uses the fallback when there is no rule or
// no entry. For example, a rule without a "cert" entry gives "cert.pem".
std::string RuleFileName(const ClientCertificateRule* rule, const char* type, const char* fallback) {
  if (rule != nullptr) {
    auto it = rule->FileNames.find(type);
    if (it != rule->FileNames.end()) return it->second;
  }
  return fallback;
}

}  // namespace

bool CertificateTpmKeyDeployment::IsTpmCustody(const ClientConfig& config, const ClientCertificateRule* rule) {
  return Shared::Keys::AgentKeyCustodyResolver::ResolveForCertificate(config, rule) == AgentKeyCustodyKind::Tpm;
}

bool CertificateTpmKeyDeployment::IsPrivateKeyBundle(std::string_view type) {
  // Case-insensitive, so "PEM-Bundle" counts as a bundle too.
  return Shared::Base::EqualsIgnoreCase(type, "concat") || Shared::Base::EqualsIgnoreCase(type, "pem-bundle");
}

bool CertificateTpmKeyDeployment::ImportPrivateKey(const ClientConfig& config, const ClientCertificateRule* rule,
                                                   std::string_view primary_dns_name,
                                                   const std::filesystem::path& directory, std::string_view pem_bytes,
                                                   Shared::Diagnostics::ILogger& logger,
                                                   const std::optional<std::string>& object_label) {
  using Importer = Tpm::AgentTpmPrivkeyImporter;
  std::optional<std::string> error;
  const Importer::Result result = Importer::ImportDownloadedPrivateKey(
      config, rule, primary_dns_name, directory.empty() ? std::filesystem::path(".") : directory, pem_bytes, logger,
      error, object_label);
  // The importer's own message is used when it set one; otherwise the generic kImportFailed text
  // is thrown.
  if (result == Importer::Result::kFailed) {
    throw Shared::Diagnostics::InvalidStateError(error.value_or(std::string(Importer::kImportFailed)));
  }
  // Any result other than kFailed or kImported returns false.
  return result == Importer::Result::kImported;
}

void CertificateTpmKeyDeployment::TryWritePkcs11IntegrationSnippetsAsync(const ClientConfig& config,
                                                                         std::string_view primary_dns_name,
                                                                         const std::filesystem::path& directory,
                                                                         const ClientCertificateRule* rule,
                                                                         Shared::Diagnostics::ILogger& logger,
                                                                         std::stop_token stop) {
  // Non-TPM certificates never get a snippet.
  if (!IsTpmCustody(config, rule)) return;
  // Without a rule, the key reference is looked for under the default name "privkey.keyref".
  const std::string file_name =
      rule != nullptr ? Keys::AgentKeyMaterialPersistence::ResolvePrivateKeyFileName(*rule, AgentKeyCustodyKind::Tpm)
                      : "privkey.keyref";
  Shared::Keys::AgentPrivateKeyReference reference;
  std::string ignored;
  const std::filesystem::path reference_path = directory / file_name;
  std::error_code missing;
  // A missing file or an unreadable reference returns quietly with nothing written. The error_code
  // overload keeps a failed file check from throwing.
  if (!std::filesystem::is_regular_file(reference_path, missing) ||
      !Shared::Keys::AgentPrivateKeyReferenceFile::TryRead(reference_path.string(), reference, ignored)) {
    return;
  }
  const std::filesystem::path snippet = directory / Integrations::OpenSslPkcs11ConfigWriter::kFileName;
  // The certificate and chain paths follow the rule's file names, or "cert.pem" and
  // "fullchain.pem" when the rule has none.
  Integrations::OpenSslPkcs11ConfigWriter::WriteAsync(
      snippet, Shared::Keys::TpmPkcs11ModuleLocator::ResolveModulePath(config),
      directory / RuleFileName(rule, "cert", "cert.pem"), directory / RuleFileName(rule, "fullchain", "fullchain.pem"),
      reference, Integrations::OpenSslPkcs11ConfigWriter::kQuorlenIntegrationName, stop);
  // Logged only after WriteAsync returns; an exception from it skips this line.
  logger.LogInformation("sync: {Domain} wrote PKCS#11 integration snippet {Path}", primary_dns_name, snippet.string());
}

}  // namespace Varnel::Agent::Sync

// Puts a private key that the server generated and the sync downloaded into
// the TPM token when the certificate's custody is the TPM: the key becomes a
// token object under the certificate's label, a key reference takes the
// place of the PEM file in the deploy directory, and the private-key files
// that the agent itself deployed there for this certificate (the file names
// of its "privkey", "key", "concat" and "pem-bundle" downloads) are removed.
// No PEM file is written on any path.
//
// A key that the token already holds under the label (same public key, and
// the deploy directory's reference names it) is not imported again. A key
// that fails to import leaves the previous object and reference in place and
// is reported as a failure.
//
// Static; called on the certificate sync thread. The whole import holds
// TpmPkcs11AccessGate.
#ifndef VARNEL_AGENT_KEYS_MATERIAL_AGENT_TPM_PRIVKEY_IMPORTER_H_
#define VARNEL_AGENT_KEYS_MATERIAL_AGENT_TPM_PRIVKEY_IMPORTER_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/keys/i_agent_private_key_store.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Tpm {

class AgentTpmPrivkeyImporter {
 public:
  static constexpr std::string_view kImportFailed = "Could not import private key into TPM.";

  enum class Result {
    kNotTpmCustody,  // the certificate's key is not kept in the TPM
    kImported,       // the key is in the token and the reference is written
    kUnchanged,      // the token already holds this key under the label
    kFailed,         // `error` holds the operator sentence
  };

  // What the import uses of the agent; empty members take the real ones.
  struct Host {
    // AgentPrivateKeyStoreFactory::CreateForCertificate.
    std::function<std::unique_ptr<Keys::IAgentPrivateKeyStore>(const Shared::Configuration::ClientConfig&,
                                                               const Shared::Configuration::ClientCertificateRule*)>
        CreateStore;
    // TpmCapacityProbe::EnsureCanCreateKey.
    std::function<void(const Shared::Configuration::ClientConfig&)> EnsureCanCreateKey;
  };

  // `object_label`: the certificate's key label when the caller settled it
  // (a label kept distinct from another certificate's); otherwise the rule's
  // TpmObjectLabel or SanitizeTpmObjectLabel(primary_dns_name).
  static Result ImportDownloadedPrivateKey(const Shared::Configuration::ClientConfig& config,
                                           const Shared::Configuration::ClientCertificateRule* rule,
                                           std::string_view primary_dns_name,
                                           const std::filesystem::path& destination_dir, std::string_view pem_bytes,
                                           Shared::Diagnostics::ILogger& logger, std::optional<std::string>& error,
                                           const std::optional<std::string>& object_label = std::nullopt,
                                           const Host& host = {});

  // True only for kImported.
  static bool TryImportDownloadedPrivateKey(const Shared::Configuration::ClientConfig& config,
                                            const Shared::Configuration::ClientCertificateRule* rule,
                                            std::string_view primary_dns_name,
                                            const std::filesystem::path& destination_dir, std::string_view pem_bytes,
                                            Shared::Diagnostics::ILogger& logger, std::optional<std::string>& error);

  // Each letter or decimal digit stays; every other character becomes "-"
  // (a character outside the basic plane "--", as two UTF-16 units), then
  // leading and trailing "-" are trimmed. "*.example.test" gives
  // "example-test".
  static std::string SanitizeTpmObjectLabel(std::string_view primary_dns_name);

  // Deletes the private-key files the agent deployed in `destination_dir`
  // for this certificate (default and rule file names of its private-key
  // downloads), except `key_ref_file_name`. Other files stay; a file that
  // cannot be deleted is left.
  static void RemoveStrayPrivateKeyPemFiles(const std::filesystem::path& destination_dir,
                                            std::string_view key_ref_file_name,
                                            const Shared::Configuration::ClientCertificateRule* rule);
};

}  // namespace Varnel::Agent::Tpm

#endif  // VARNEL_AGENT_KEYS_MATERIAL_AGENT_TPM_PRIVKEY_IMPORTER_H_

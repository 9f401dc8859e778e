// A client-supplied key generated for a certificate that has not arrived
// yet. The key store keeps such a key under a staging name, so the key the
// deployed certificate still uses stays in place while the request is
// pending, refused or never answered. This record, kept in the deploy
// directory (".varnel-staged-key.json", mode 0600; it holds the key's
// reference and its request, nothing secret), remembers the staged key;
// once the certificate that the sync downloaded carries the staged key's
// public key, the staged key is promoted over the old one and the deploy
// directory's key file is written.
//
// Stateless; used on the sync worker thread.
#ifndef VARNEL_AGENT_SYNC_STAGED_CERTIFICATE_KEY_H_
#define VARNEL_AGENT_SYNC_STAGED_CERTIFICATE_KEY_H_

#include <filesystem>
#include <stop_token>
#include <string_view>

#include "agent/keys/agent_key_store_host.h"
#include "agent/sync/certificate_material_cleanup.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"
#include "shared/keys/agent_key_custody_kind.h"
#include "shared/keys/agent_key_generation_result.h"

namespace Varnel::Agent::Sync {

class StagedCertificateKey {
 public:
  static constexpr std::string_view kFileName = ".varnel-staged-key.json";

  // Remembers a freshly generated (staged) key of the certificate whose
  // deploy directory is `directory`. Throws IoError.
  static void Save(const std::filesystem::path& directory, const Shared::Keys::AgentKeyGenerationResult& generated,
                   Shared::Keys::AgentKeyCustodyKind storage);

  // When a staged key is recorded and the deployed leaf carries its public
  // key: promotes it, writes the deploy key file (with a rule), logs the
  // key's location and drops the record. True when it promoted. A leaf that
  // does not match yet leaves everything as it is.
  static bool TryPromote(const Shared::Configuration::ClientConfig& config, std::string_view primary_dns_name,
                         const Shared::Configuration::ClientCertificateRule* rule,
                         const std::filesystem::path& directory, const Keys::AgentKeyStoreHost& key_host,
                         const DestinationDirResolver& resolve_destination_dir, Shared::Diagnostics::ILogger& logger,
                         std::stop_token stop);

  // Drops a recorded staged key and its record (the certificate is being
  // withdrawn). True when there was one.
  static bool Discard(const Shared::Configuration::ClientConfig& config,
                      const Shared::Configuration::ClientCertificateRule* rule, const std::filesystem::path& directory,
                      const Keys::AgentKeyStoreHost& key_host);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_STAGED_CERTIFICATE_KEY_H_

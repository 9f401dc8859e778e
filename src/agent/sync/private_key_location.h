// The line that tells the operator where a synced certificate's private key
// lives ("{Prefix}: {Domain} private key: {Detail}"), and, for a
// client-supplied key held in the TPM, the repair that writes the deploy
// directory's missing key reference (web servers and the OpenSSL snippet
// need it).
//
// Stateless; used on the sync worker thread (token probes go through the
// PKCS#11 access gate).
#ifndef VARNEL_AGENT_SYNC_PRIVATE_KEY_LOCATION_H_
#define VARNEL_AGENT_SYNC_PRIVATE_KEY_LOCATION_H_

#include <filesystem>
#include <string>
#include <string_view>

#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

// Arguments every location call shares.
struct KeyLocationQuery {
  const Shared::Configuration::ClientConfig& config;
  std::string_view primary_dns_name;
  const Shared::Configuration::ClientCertificateRule* rule = nullptr;
  std::filesystem::path directory;
  std::string_view manifest_key_source;
  const Keys::AgentKeyStoreHost& host = Keys::AgentKeyStoreHost::System();
};

class AgentDeployableKeyLocationDiagnostics {
 public:
  // The repair, then the line (nothing when no case applies).
  static void LogPrivateKeyLocation(Shared::Diagnostics::ILogger& logger, std::string_view prefix,
                                    const KeyLocationQuery& query);

  // The detail text of the line; false when no case applies.
  static bool TryDescribe(const KeyLocationQuery& query, std::string& message);

  // A path below the working directory as "." and its remainder, the
  // working directory itself as "."; backslashes shown as "/".
  static std::string FormatPath(const std::filesystem::path& path);
  static std::string FormatPath(const std::filesystem::path& path, const std::filesystem::path& working_directory);
};

class DeployablePrivateKeyLocationResolver {
 public:
  // The identity key or a TPM object serving the certificate, or (for a
  // client-supplied key) the "not found" text when the token has keys.
  static bool TryResolve(const KeyLocationQuery& query, std::string& message);
};

class AgentDeployableKeyReferenceRepair {
 public:
  // Writes the deploy key reference of a client-supplied TPM-held key when
  // the object exists and the reference is missing (never overwrites).
  // True when it wrote one.
  static bool TryEnsureTpmDeployKeyRef(const KeyLocationQuery& query, Shared::Diagnostics::ILogger& logger);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_PRIVATE_KEY_LOCATION_H_

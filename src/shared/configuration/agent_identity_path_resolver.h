// Where the agent's identity lives, with the defaults for settings that
// agent.conf leaves blank, and the file names of sealed keys.
// Stateless; any thread.
#ifndef VARNEL_SHARED_CONFIGURATION_AGENT_IDENTITY_PATH_RESOLVER_H_
#define VARNEL_SHARED_CONFIGURATION_AGENT_IDENTITY_PATH_RESOLVER_H_

#include <string>
#include <string_view>

#include "shared/configuration/client_config.h"

namespace Varnel::Shared::Configuration {

class AgentIdentityPathResolver {
 public:
  static constexpr std::string_view kDefaultIdentityPath = "/var/lib/varnel-agent/identity";
  static constexpr std::string_view kDefaultCertificateStoragePath = "/var/lib/varnel-agent/keys";
  static constexpr std::string_view kDefaultInstallSecretPath = "/etc/varnel/agent-identity.secret";
  static constexpr int kDefaultRenewBeforeDays = 7;
  static constexpr int kDefaultKeyRotationDays = 180;

  // The setting trimmed, or its default when blank (not made absolute).
  static std::string ResolveIdentityPath(const ClientConfig& config);
  static std::string ResolveCertificateStoragePath(const ClientConfig& config);
  static std::string ResolveInstallSecretPath(const ClientConfig& config);
  // The setting when set and positive, else its default.
  static int ResolveRenewBeforeDays(const ClientConfig& config);
  static int ResolveKeyRotationDays(const ClientConfig& config);
};

// File names of software-sealed keys in the key storage directory.
class AgentIdentityLayout {
 public:
  // `keys_path` joined with SanitizeLabel(object_label) + ".key.enc".
  static std::string SealedKeyPath(std::string_view keys_path, std::string_view object_label);
  // "key" for a blank label; otherwise every byte other than an ASCII letter,
  // digit, "-" or "_" becomes "_" (one per character).
  static std::string SanitizeLabel(std::string_view label);
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_AGENT_IDENTITY_PATH_RESOLVER_H_

// Where each certificate is deployed: the rule's StoragePath, else a
// directory named after the DNS name below the certificate storage
// directory; rules whose directories collide are moved into per-DNS
// subdirectories of the shared path.
//
// A DNS name becomes a directory name only when it is a valid DNS name
// (letters, digits, hyphens and dots, an optional leading "*." label) and the
// resulting path stays inside its parent; any other name is refused with an
// InvalidStateError, so a name from the server can never address a file
// outside the storage directory.
//
// Stateless; any thread.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_DEPLOYABLE_STORAGE_PATHS_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_DEPLOYABLE_STORAGE_PATHS_H_

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "agent/sync/existing_dns_directories.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/client_config.h"
#include "shared/diagnostics/logger.h"

namespace Varnel::Agent::Sync {

// DNS name (any case) to the full path of its deploy directory. An empty
// path marks a name that cannot be used as a directory name.
using DestinationDirectoryMap =
    std::map<std::string, std::filesystem::path, Shared::Base::CaseInsensitiveLess>;

class CertificateDeployableStoragePaths {
 public:
  // One entry per configured DNS name (the first rule of each name wins).
  // Rules whose directories are the same path are logged (when `logger` is
  // given) and moved into subdirectories named after their DNS names.
  // `existing`, when given, answers which directories are already there.
  static DestinationDirectoryMap BuildDestinationDirectoryMap(const Shared::Configuration::ClientConfig& config,
                                                              Shared::Diagnostics::ILogger* logger,
                                                              ExistingDnsDirectories* existing = nullptr);

  // The rule's StoragePath as written when set, else the DNS name below the
  // certificate storage directory. Throws InvalidStateError for a name that
  // is not a valid DNS name.
  static std::filesystem::path ResolveRawDestinationDirectory(const Shared::Configuration::ClientConfig& config,
                                                              std::string_view dns_name,
                                                              const Shared::Configuration::ClientCertificateRule* rule,
                                                              ExistingDnsDirectories* existing = nullptr);

  // `parent` joined with `dns_name`, refused (InvalidStateError) unless the
  // name is a valid DNS name and the result stays inside `parent`. When
  // `parent` already holds a directory for the name in another letter case
  // (and none in this spelling), that directory.
  static std::filesystem::path JoinDnsDirectory(const std::filesystem::path& parent, std::string_view dns_name,
                                              ExistingDnsDirectories* existing = nullptr);

  // The directory of `parent` named `dns_name` in any letter case (the exact
  // spelling first), or nothing.
  static std::optional<std::filesystem::path> FindExistingDirectoryIgnoringCase(const std::filesystem::path& parent,
                                                                               std::string_view dns_name);

  // Letters, digits and hyphens in non-empty labels of at most 63
  // characters separated by single dots, an optional leading "*." label, at
  // most 253 characters in all.
  static bool IsValidDnsDirectoryName(std::string_view dns_name);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_DEPLOYABLE_STORAGE_PATHS_H_

// The in-memory form of agent.conf: the global settings and one rule per
// <Certificate> block.
//
// ClientConfigParser fills these records; every other component only reads
// them. Each load builds a new ClientConfig, and a holder keeps its own copy.
// A setting that agent.conf does not name is held as an empty string; readers
// treat an empty and a blank value alike. Plain values: any thread may read a
// copy it owns.
#ifndef VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_H_
#define VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_H_

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Configuration {

// One <Certificate "dns-name"> block.
struct ClientCertificateRule {
  // From the block's start tag, trimmed; never blank.
  std::string PrimaryDNSName;
  // The agent asks the server to issue this certificate.
  bool Requested = false;
  // Deploy directory of this certificate.
  std::string StoragePath;
  // Download types of this certificate; absent means
  // ClientConfig::DefaultDownloadTypes. An empty list is not absent.
  std::optional<std::vector<std::string>> DownloadTypes;
  // File name per download type (keys compared case-insensitively),
  // overriding CertificateDownload's default names.
  std::map<std::string, std::string, Base::CaseInsensitiveLess> FileNames;
  std::string PostHookScript;
  // Empty until a KeySource directive; then "either", "client_supplied" or
  // "server_generated".
  std::string KeySource;
  // Canonical algorithm word ("either", "rsa_2048", "rsa_4096",
  // "ecdsa_p256", "ecdsa_p384", "ecdsa_p521") or empty.
  std::string KeyAlgorithm;
  // CSR subject overrides: absent until the directive; a directive without a
  // value (or with "") sets an empty one, which removes the server's default.
  std::optional<std::string> SubjectCommonName;
  std::optional<std::string> Organization;
  std::optional<std::string> OrganizationalUnit;
  std::optional<std::string> Locality;
  std::optional<std::string> State;
  std::optional<std::string> Country;
  // Canonical custody word ("tpm", "tpm_wrapped_disk", "software_sealed") or
  // empty, meaning the agent-wide custody.
  std::string KeyCustody;
  // PKCS#11 object label of this certificate's key, or empty.
  std::string TpmObjectLabel;
};

// Reads an environment variable: the value, or nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over the process environment (getenv).
EnvironmentLookup ProcessEnvironment();

// The global settings of agent.conf and its certificate rules, in file order.
struct ClientConfig {
  // The address used when agent.conf names no server; validation refuses it
  // because it is not https.
  static constexpr std::string_view kDefaultServerUrl = "http://localhost:5002";

  std::string ServerUrl{kDefaultServerUrl};
  std::string IdentityPath;
  std::string CertificateStoragePath;
  std::string IdentityInstallSecretPath;
  std::string PostHookScript;
  std::string EnrollmentToken;
  // Positive when set; unset means 7.
  std::optional<std::int32_t> IdentityRenewBeforeDays;
  // Positive when set; unset means 180.
  std::optional<std::int32_t> IdentityKeyRotationDays;
  std::vector<std::string> DefaultDownloadTypes{"fullchain", "privkey", "cert"};
  std::vector<ClientCertificateRule> CertificateRules;
  bool TovrinMeshEnabled = false;
  std::string PublicEgressProbeUrl;
  // Canonical custody word ("tpm", "tpm_wrapped_disk", "software_sealed") or
  // empty, meaning tpm.
  std::string KeyCustody;
  std::string TpmPkcs11Module;
  std::string TpmPkcs11Store;
  // Blank means "varnel-agent".
  std::string TpmTokenLabel;
  // 1 to 99 when set; unset means 20.
  std::optional<std::int32_t> TpmCapacityWarnFreePercent;

  // Applies the environment's mesh switch (TOVRIN_MESH_ENABLED, or the
  // deprecated REACHABILITY_MESH_ENABLED, which also prints a line to
  // `standard_error`). Throws FormatError on a value that is no boolean.
  static void ApplyEnvironmentOverrides(ClientConfig& config);
  static void ApplyEnvironmentOverrides(ClientConfig& config, const EnvironmentLookup& environment,
                                        std::ostream& standard_error);

  // "1", "true", "yes", "on" / "0", "false", "no", "off" after trimming, in
  // any case; anything else is a FormatError naming the variable.
  static bool ParseEnvironmentBool(std::string_view value, std::string_view variable_name);
};

}  // namespace Varnel::Shared::Configuration

#endif  // VARNEL_SHARED_CONFIGURATION_CLIENT_CONFIG_H_

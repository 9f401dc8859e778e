// Hands TPM-held keys to the in-process OpenSSL library through the OpenSSL 3
// PKCS#11 provider: finds the provider module, writes the OpenSSL
// configuration that loads it with the tpm2-pkcs11 module, points
// OPENSSL_CONF at it and opens a private key by its PKCS#11 URI.
//
// TpmOpenSslLayout is where the add-ons and files are looked for (System():
// the Debian paths and the "tpm" directory beside the executable); tests
// build their own. OPENSSL_CONF is process-wide: start-up applies it before
// any worker thread runs, and later calls see it set and change nothing.
// Static; LoadPrivateKey runs under TpmPkcs11AccessGate (the caller's or its
// own); any thread.
#ifndef VARNEL_AGENT_KEYS_TPM_PKCS11_OPENSSL_PROVIDER_H_
#define VARNEL_AGENT_KEYS_TPM_PKCS11_OPENSSL_PROVIDER_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/agent_key_store_host.h"
#include "shared/configuration/client_config.h"

struct evp_pkey_st;

namespace Varnel::Agent::Keys {

struct TpmOpenSslLayout {
  std::vector<std::string> ProviderModules;
  std::vector<std::string> Pkcs11Modules;
  std::vector<std::string> EngineModules;
  // The "tpm" directory of the configuration files.
  std::string ConfigDirectory;

  // The host's layout when it sets one; else the Debian candidates and the
  // "tpm" directory beside the executable.
  static TpmOpenSslLayout ForHost(const AgentKeyStoreHost& host = AgentKeyStoreHost::System());

  // A regular file exists at `path` (not blank).
  static bool IsFile(const std::string& path);
  // The first of `candidates` that IsFile; "" when none.
  static std::string FirstFile(const std::vector<std::string>& candidates);
};

class TpmPkcs11OpenSslProvider {
 public:
  static constexpr std::string_view kGeneratedFile = "openssl-pkcs11-provider.generated.cnf";
  static constexpr std::string_view kShippedFile = "openssl-pkcs11-provider.cnf";
  static constexpr char kConfigVariable[] = "OPENSSL_CONF";

  // A provider module candidate exists.
  static bool IsProviderAvailable(const TpmOpenSslLayout& layout = TpmOpenSslLayout::ForHost());
  // The first existing provider module candidate; "" when none exists.
  static std::string FindProviderModulePath(const TpmOpenSslLayout& layout);
  // The configured tpm2-pkcs11 module when that file exists, else the first
  // existing candidate, else the first candidate.
  static std::string FindTpmPkcs11ModulePath(const Shared::Configuration::ClientConfig& config,
                                             const TpmOpenSslLayout& layout);
  // The generated configuration text (lines joined by "\n", none after the
  // last; the module-path line left out when `pkcs11_module` is blank).
  static std::string BuildProviderConf(std::string_view provider_module, std::string_view pkcs11_module);

  // OPENSSL_CONF already set (not blank), or no provider: nothing. Otherwise
  // writes the generated file (0600, temporary file and rename; directory
  // 0700) and sets OPENSSL_CONF to it; when that fails, OPENSSL_CONF points
  // at the shipped file if it exists and stays unset otherwise. Never throws.
  static void ApplyIfNeeded(const Shared::Configuration::ClientConfig& config,
                            const TpmOpenSslLayout& layout = TpmOpenSslLayout::ForHost());

  // The private key `uri` names, opened through the provider named "pkcs11"
  // (loaded from OPENSSL_CONF into the default library context when it is
  // not loaded yet). No provider: InvalidStateError; no such key:
  // CryptographicError "... was not found in the token ...".
  static std::shared_ptr<evp_pkey_st> LoadPrivateKey(std::string_view uri);
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_TPM_PKCS11_OPENSSL_PROVIDER_H_

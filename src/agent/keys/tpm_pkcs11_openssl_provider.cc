/*
 * Locates the OpenSSL PKCS#11 provider module and the tpm2-pkcs11 module from lists of candidate
 * paths, writes an OpenSSL configuration that activates the default and pkcs11 providers, points
 * OPENSSL_CONF at it and opens private keys by URI through that provider. ForHost supplies the
 * candidate lists, and IsFile with FirstFile picks the first one that exists. LoadPrivateKey finds
 * the provider only when OpenSSL loaded it or OPENSSL_CONF names a file that does, which
 * ApplyIfNeeded arranges beforehand. OPENSSL_CONF is process-wide state, also read by the engine
 * code.
 */
#include "agent/keys/tpm_pkcs11_openssl_provider.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/store.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/host_directories.h"
#include "shared/crypto/crypto_error.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/key_file_writer.h"
#include "shared/keys/tpm_pkcs11_module_locator.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;

bool ConfigVariableSet() {
  // A blank value counts as unset, the same test the engine's ApplyIfNeeded makes.
  const char* value = std::getenv(TpmPkcs11OpenSslProvider::kConfigVariable);
  return value != nullptr && !Shared::Base::IsBlank(value);
}

}  // namespace

TpmOpenSslLayout TpmOpenSslLayout::ForHost(const AgentKeyStoreHost& host) {
  // A host-supplied layout replaces every default here, including the configuration directory.
  if (host.OpenSsl) return *host.OpenSsl;
  TpmOpenSslLayout layout;
  // Order matters: FirstFile returns the first existing entry, so x86_64 paths win over aarch64
  // ones when both exist.
  layout.ProviderModules = {"/usr/lib/x86_64-linux-gnu/ossl-modules/pkcs11.so",
                            "/usr/lib/aarch64-linux-gnu/ossl-modules/pkcs11.so",
                            "/usr/lib/x86_64-linux-gnu/ossl-modules/pkcs11prov.so",
                            "/usr/lib/aarch64-linux-gnu/ossl-modules/pkcs11prov.so"};
  layout.Pkcs11Modules = {"/usr/lib/x86_64-linux-gnu/pkcs11/libtpm2_pkcs11.so",
                          "/usr/lib/aarch64-linux-gnu/pkcs11/libtpm2_pkcs11.so",
                          "/usr/lib/x86_64-linux-gnu/libtpm2_pkcs11.so.1",
                          "/usr/lib/aarch64-linux-gnu/libtpm2_pkcs11.so.1"};
  layout.EngineModules = {"/usr/lib/x86_64-linux-gnu/engines-3/pkcs11.so",
                          "/usr/lib/aarch64-linux-gnu/engines-3/pkcs11.so"};
  layout.ConfigDirectory =
      (fs::path(Shared::Configuration::ProcessHostDirectories().ExecutableDirectory()) / "tpm").string();
  return layout;
}

bool TpmOpenSslLayout::IsFile(const std::string& path) {
  std::error_code error;
  // An empty path short-circuits to false. The error_code overload makes a missing or unreadable
  // path yield false instead of throwing, and directories also give false.
  return !path.empty() && fs::is_regular_file(path, error);
}

std::string TpmOpenSslLayout::FirstFile(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates) {
    if (IsFile(candidate)) return candidate;
  }
  return {};
}

bool TpmPkcs11OpenSslProvider::IsProviderAvailable(const TpmOpenSslLayout& layout) {
  return !FindProviderModulePath(layout).empty();
}

std::string TpmPkcs11OpenSslProvider::FindProviderModulePath(const TpmOpenSslLayout& layout) {
  return TpmOpenSslLayout::FirstFile(layout.ProviderModules);
}

std::string TpmPkcs11OpenSslProvider::FindTpmPkcs11ModulePath(const Shared::Configuration::ClientConfig& config,
                                                                const TpmOpenSslLayout& layout) {
  // The configured path is used only when it is non-blank and names a regular file; otherwise the
  // candidates decide.
  const std::string configured = Shared::Keys::TpmPkcs11ModuleLocator::ResolveModulePath(config);
  if (!Shared::Base::IsBlank(configured) && TpmOpenSslLayout::IsFile(configured)) return configured;
  if (std::string found = TpmOpenSslLayout::FirstFile(layout.Pkcs11Modules); !found.empty()) return found;
  // When no candidate exists, the first candidate is still returned, so the generated
  // configuration names a module path. The result is empty only for an empty list, and then
  // BuildProviderConf leaves out the module-path line.
  return layout.Pkcs11Modules.empty() ? std::string() : layout.Pkcs11Modules.front();
}

std::string TpmPkcs11OpenSslProvider::BuildProviderConf(std::string_view provider_module,
                                                        std::string_view pkcs11_module) {
  // The default provider is activated alongside pkcs11 because a configuration that lists
  // providers stops OpenSSL loading the default one implicitly. For example,
  // BuildProviderConf("/p.so", "") ends "module = /p.so\nactivate = 1".
  std::string text =
      "openssl_conf = openssl_init\n\n[openssl_init]\nproviders = provider_sect\n\n[provider_sect]\n"
      "default = default_sect\npkcs11 = pkcs11_sect\n\n[default_sect]\nactivate = 1\n\n[pkcs11_sect]\nmodule = ";
  text.append(provider_module);
  text.push_back('\n');
  if (!Shared::Base::IsBlank(pkcs11_module)) {
    text.append("pkcs11-module-path = ");
    text.append(pkcs11_module);
    text.push_back('\n');
  }
  text.append("activate = 1");
  return text;
}

void TpmPkcs11OpenSslProvider::ApplyIfNeeded(const Shared::Configuration::ClientConfig& config,
                                             const TpmOpenSslLayout& layout) {
  // A variable already set, by an earlier call or by the environment, is left alone, so repeated
  // calls change nothing.
  if (ConfigVariableSet()) return;
  const std::string provider = FindProviderModulePath(layout);
  if (provider.empty()) return;
  const fs::path directory(layout.ConfigDirectory);
  // Any std::exception from resolving paths, creating the directory or writing the file lands in
  // the fallback below, so nothing escapes.
  try {
    const std::string text = BuildProviderConf(provider, FindTpmPkcs11ModulePath(config, layout));
    Shared::Keys::KeyFileWriter::CreatePrivateDirectories(directory);
    Shared::Keys::KeyFileWriter::WriteAtomically(directory / kGeneratedFile, text);
    ::setenv(kConfigVariable, (directory / kGeneratedFile).c_str(), 1);
  } catch (const std::exception&) {
    // OPENSSL_CONF stays unset when the shipped file is missing too.
    const fs::path shipped = directory / kShippedFile;
    if (TpmOpenSslLayout::IsFile(shipped.string())) ::setenv(kConfigVariable, shipped.c_str(), 1);
  }
}

std::shared_ptr<evp_pkey_st> TpmPkcs11OpenSslProvider::LoadPrivateKey(std::string_view uri) {
  return Tpm::TpmPkcs11AccessGate::Run([&]() -> std::shared_ptr<evp_pkey_st> {
    // Checks the default library context, the one the store is opened in below.
    if (OSSL_PROVIDER_available(nullptr, "pkcs11") != 1) {
      // OpenSSL read its configuration before OPENSSL_CONF was pointed here
      // (or not at all yet): load the file into the default context now.
      const char* conf = std::getenv(kConfigVariable);
      // The result of loading the configuration is not checked here; the availability check after
      // this block decides.
      if (conf != nullptr && !Shared::Base::IsBlank(conf)) OSSL_LIB_CTX_load_config(nullptr, conf);
      // Drops errors from the load attempt, so a later drain reports only the failure that
      // actually throws.
      ERR_clear_error();
    }
    if (OSSL_PROVIDER_available(nullptr, "pkcs11") != 1) {
      throw Shared::Diagnostics::InvalidStateError(
          "The OpenSSL PKCS#11 provider could not be loaded from the configuration OPENSSL_CONF names.");
    }
    const std::string text(uri);
    OSSL_STORE_CTX* store =
        OSSL_STORE_open_ex(text.c_str(), nullptr, "provider=pkcs11", nullptr, nullptr, nullptr, nullptr, nullptr);
    if (store == nullptr) {
      throw Shared::Crypto::CryptographicError("The PKCS#11 key " + text + " was not found in the token (" +
                                               Shared::Crypto::DrainOpenSslErrors() + ").");
    }
    // Asking for keys only lets the store skip certificates and other objects the URI may match.
    OSSL_STORE_expect(store, OSSL_STORE_INFO_PKEY);
    EVP_PKEY* key = nullptr;
    // Stops at the first private key, at end of store, or when OSSL_STORE_load returns null on an
    // error or on running out of objects.
    while (key == nullptr && OSSL_STORE_eof(store) == 0) {
      OSSL_STORE_INFO* info = OSSL_STORE_load(store);
      if (info == nullptr) break;
      // get1 takes its own reference, so freeing the info object leaves the key alive.
      if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY) key = OSSL_STORE_INFO_get1_PKEY(info);
      OSSL_STORE_INFO_free(info);
    }
    // The store is closed before the null check, so it is closed on both the success and the
    // failure path.
    OSSL_STORE_close(store);
    if (key == nullptr) {
      throw Shared::Crypto::CryptographicError("The PKCS#11 key " + text + " was not found in the token (" +
                                               Shared::Crypto::DrainOpenSslErrors() + ").");
    }
    ERR_clear_error();
    return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
  });
}

}  // namespace Varnel::Agent::Keys

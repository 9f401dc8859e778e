/*
 * Looks for agent keys on the TPM's PKCS#11 token. TryProbeObject,
 * TryFindTpmObjectLabelForCertificate and TryListPrivateKeyLabels each go through TryRunProbe.
 * TryRunProbe acts only when the agent-wide custody resolves to Tpm, fills a Result with the token
 * label and the store, module and device paths, and runs a callback inside TpmPkcs11AccessGate on
 * an open session. A token failure becomes a skip reason with Found false rather than an
 * exception. A certificate is matched to a key by comparing SubjectPublicKeyInfo DER bytes
 * exported from an RSA key object under a label.
 */
#include "agent/sync/tpm_pkcs11_deployable_key_probe.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <functional>
#include <system_error>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/pkcs11_rsa.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "agent/sync/deploy_key_names.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/tpm_pkcs11_module_locator.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyCustodyResolver;
using Tpm::IPkcs11Library;
using Tpm::Pkcs11Handle;
using Result = TpmPkcs11DeployableKeyProbe::Result;

// A label lookup that failed because the token has no such object (as
// opposed to a token that could not be searched).
bool IsNotFound(const Shared::Diagnostics::Error& failure) {
  // The check relies on the message text. If the library's wording changes, missing objects would
  // be rethrown and end up as skip reasons instead of Found false.
  return failure.Kind() == Shared::Diagnostics::ErrorKind::kInvalidState &&
         failure.Message().find("was not found") != std::string::npos;
}

// Runs `action` with an open (and, on a module, logged-in) session of the
// shared instance. False with `skip_reason` when the probe could not look.
bool TryRunProbe(const Shared::Configuration::ClientConfig& config, const Keys::AgentKeyStoreHost& host,
                 std::string_view object_label, std::optional<Result>& result, std::string& skip_reason,
                 const std::function<bool(const std::shared_ptr<IPkcs11Library>&, Pkcs11Handle)>& action) {
  // Clears both outputs first, so a false return leaves `result` empty.
  result.reset();
  skip_reason.clear();
  // Non-TPM custody is the only false return and carries kNotTpmCustody. Token failures instead
  // return true with a Result whose Found is false and a non-empty `skip_reason`.
  if (AgentKeyCustodyResolver::ResolveGlobal(config) != AgentKeyCustodyKind::Tpm) {
    skip_reason = std::string(TpmPkcs11DeployableKeyProbe::kNotTpmCustody);
    return false;
  }
  Result probe;
  probe.ObjectLabel = std::string(object_label);
  probe.TokenLabel = AgentKeyCustodyResolver::ResolveTpmTokenLabel(config);
  probe.StorePath = Tpm::TpmPkcs11Availability::ResolveStorePath(config);
  probe.ModulePath = Shared::Keys::TpmPkcs11ModuleLocator::ResolveModulePath(config);
  probe.TpmDevicePath = TpmPkcs11DeployableKeyProbe::ResolveTpmDevicePath();
  try {
    probe.Found = Tpm::TpmPkcs11AccessGate::Run([&] {
      std::shared_ptr<IPkcs11Library> library = Keys::AgentPrivateKeyStoreFactory::CreatePkcs11Library(config, host);
      // Only a native module gets a login and a closed session; any other library implementation
      // gets neither.
      bool module = dynamic_cast<Tpm::Pkcs11NativeLibrary*>(library.get()) != nullptr;
      library->Initialize();  // a no-op for an instance already set up
      Pkcs11Handle session = library->OpenSession();
      struct Closer {
        IPkcs11Library& library;
        Pkcs11Handle session;
        bool module;
        // Also runs when `action` throws. Close errors are swallowed so that the destructor cannot
        // throw while the stack is unwinding.
        ~Closer() {
          // The in-memory token keeps its sessions; a module's are closed.
          if (!module) return;
          try {
            library.CloseSession(session);
          } catch (...) {
          }
        }
      } closer{*library, session, module};
      if (module) library->LoginUser(session);
      return action(library, session);
    });
  } catch (const std::exception& failure) {
    // Catches any std::exception from library creation, Initialize, OpenSession, login or
    // `action`, including errors that TryProbeObject rethrows.
    skip_reason = Tpm::TpmPkcs11Availability::DescribePkcs11Failure(failure);
    probe.Found = false;
  }
  result = probe;
  return true;
}

// The bits of an RSA certificate key, or nothing for any other key type.
std::optional<int> RsaKeyBits(const Shared::Crypto::X509Certificate& certificate) {
  EVP_PKEY* key = X509_get0_pubkey(certificate.NativeHandle());
  // Non-RSA keys, such as EC P-256, yield nothing, so they never match a TPM label.
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  return EVP_PKEY_get_bits(key);
}

}  // namespace

// False for a non-RSA certificate, a label without a private key, or any error while exporting the
// key; it never throws a std::exception.
bool TpmPkcs11DeployableKeyProbe::TryMatchCertificateToTpmLabel(const std::shared_ptr<IPkcs11Library>& library,
                                                                 Pkcs11Handle session, std::string_view label,
                                                                 const Shared::Crypto::X509Certificate& certificate) {
  std::optional<int> key_bits = RsaKeyBits(certificate);
  if (!key_bits) return false;
  try {
    Pkcs11Handle private_key = library->FindPrivateKeyByLabel(session, label);
    // When no public-key object carries the label, the private-key handle also serves as the
    // public one.
    Pkcs11Handle public_key = private_key;
    try {
      public_key = library->FindPublicKeyByLabel(session, label);
    } catch (const std::exception&) {
    }
    // The key size is the certificate's: a larger object read with a
    // nominal 2048-bit width would not export at all.
    Keys::Pkcs11Rsa view(library, session, private_key, public_key, *key_bits);
    return view.PublicKeySpkiDer() == certificate.PublicKeySpkiDer();
  } catch (const std::exception&) {
    return false;
  }
}

bool TpmPkcs11DeployableKeyProbe::ShouldProbeForClientSuppliedKey(const Shared::Configuration::ClientConfig& config,
                                                                  const Shared::Configuration::ClientCertificateRule* rule) {
  // Resolves custody for this certificate's rule, whereas TryRunProbe checks only the agent-wide
  // custody.
  return AgentKeyCustodyResolver::ResolveForCertificate(config, rule) == AgentKeyCustodyKind::Tpm;
}

std::string TpmPkcs11DeployableKeyProbe::ResolveTpmDevicePath() {
  std::error_code error;
  // Prefers the kernel resource-manager device. An error from the existence check counts as absent
  // and yields "/dev/tpm0"; that path itself is never checked.
  return std::filesystem::exists("/dev/tpmrm0", error) ? "/dev/tpmrm0" : "/dev/tpm0";
}

// Found is true when a private key carries `object_label`, false when the token reports it as not
// found. Any other lookup error becomes a skip reason.
bool TpmPkcs11DeployableKeyProbe::TryProbeObject(const Shared::Configuration::ClientConfig& config,
                                                 std::string_view object_label, std::optional<Result>& result,
                                                 std::string& skip_reason, const Keys::AgentKeyStoreHost& host) {
  return TryRunProbe(config, host, object_label, result, skip_reason, [&](const std::shared_ptr<IPkcs11Library>& library, Pkcs11Handle session) {
    try {
      library->FindPrivateKeyByLabel(session, object_label);
      return true;
    } catch (const Shared::Diagnostics::Error& failure) {
      if (IsNotFound(failure)) return false;
      throw;
    }
  });
}

bool TpmPkcs11DeployableKeyProbe::TryFindTpmObjectLabelForCertificate(
    const Shared::Configuration::ClientConfig& config, const Shared::Crypto::X509Certificate& certificate,
    std::string& object_label, std::optional<Result>& result, const Keys::AgentKeyStoreHost& host) {
  object_label.clear();
  result.reset();
  if (AgentKeyCustodyResolver::ResolveGlobal(config) != AgentKeyCustodyKind::Tpm) return false;
  // Checked before any token access, so a non-RSA certificate opens no session.
  if (!RsaKeyBits(certificate)) return false;
  std::string matched;
  std::string skip_reason;
  bool ran = TryRunProbe(config, host, "", result, skip_reason, [&](const std::shared_ptr<IPkcs11Library>& library, Pkcs11Handle session) {
    // Returns the first matching label in the order the token lists them, skipping labels that
    // DeployKeyNames marks as non-deployable.
    for (const auto& label : library->ListPrivateKeyLabels(session)) {
      if (DeployKeyNames::IsNonDeployableTpmObjectLabel(label)) continue;
      if (TryMatchCertificateToTpmLabel(library, session, label, certificate)) {
        matched = label;
        return true;
      }
    }
    return false;
  });
  // False when custody is not TPM, the token could not be searched, or no label matched. A blank
  // match also counts as none.
  if (!ran || !result || !result->Found || Shared::Base::IsBlank(matched)) return false;
  object_label = matched;
  // The probe ran with an empty object label, so the Result receives the matched one here.
  result->ObjectLabel = matched;
  return true;
}

// An empty token and a failed probe both return false. Only `skip_reason` tells them apart: it is
// empty for an empty token, holds a description after a failure, and holds kNotTpmCustody under
// other custody.
bool TpmPkcs11DeployableKeyProbe::TryListPrivateKeyLabels(const Shared::Configuration::ClientConfig& config,
                                                          std::vector<std::string>& labels, std::string& skip_reason,
                                                          const Keys::AgentKeyStoreHost& host) {
  labels.clear();
  std::optional<Result> result;
  bool ran = TryRunProbe(config, host, "", result, skip_reason, [&](const std::shared_ptr<IPkcs11Library>& library, Pkcs11Handle session) {
    labels = library->ListPrivateKeyLabels(session);
    return !labels.empty();
  });
  return ran && !labels.empty();
}

}  // namespace Varnel::Agent::Sync

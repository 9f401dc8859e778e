/*
 * Binds an agent identity certificate to its TPM-held private key for TLS. TryBind prepares the
 * token store inside the access gate and loads the key through the OpenSSL PKCS#11 provider or
 * engine. It checks the key against the certificate through a software signer, then attaches the
 * key. BindThroughPkcs11Signer uses the key store's own signer and takes the key material from the
 * shared mock token. VerifyBinding only checks the match. MapTpmTlsBindFailure turns a failure
 * into one InvalidStateError sentence chosen from the failure's message, and KindName supplies the
 * class name for its generic sentence.
 */
#include "agent/keys/agent_tpm_tls_binding.h"

#include "agent/keys/agent_client_certificate_loader.h"
#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/pkcs11_rsa.h"
#include "agent/keys/software_rsa_signer.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "agent/keys/tpm_pkcs11_openssl_engine.h"
#include "agent/keys/tpm_pkcs11_openssl_provider.h"
#include "shared/base/ascii_text.h"
#include "shared/crypto/crypto_error.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Crypto::CryptographicError;
using Shared::Crypto::X509Certificate;
using Shared::Diagnostics::ErrorKind;
using Shared::Diagnostics::InvalidStateError;

// A blank error text, including one of only whitespace, is replaced by the standard
// could-not-start sentence.
void PrepareOrThrow(const Shared::Configuration::ClientConfig& config, const AgentKeyStoreHost& host) {
  std::string error;
  if (!AgentPrivateKeyStoreFactory::Slot(host).Availability()->TryPrepare(config, error)) {
    throw InvalidStateError(Shared::Base::IsBlank(error) ? std::string(Tpm::kTpmCouldNotStartSentence) : error);
  }
}

// The unqualified name of the failure's error class.
std::string KindName(const std::exception& failure) {
  // Exceptions outside the Error hierarchy are named "Exception". CryptographicError is tested
  // before the kind switch, so it gets its own name whatever Kind it reports.
  const auto* error = dynamic_cast<const Shared::Diagnostics::Error*>(&failure);
  if (error == nullptr) return "Exception";
  if (dynamic_cast<const CryptographicError*>(error) != nullptr) return "CryptographicError";
  switch (error->Kind()) {
    case ErrorKind::kFormat: return "FormatError";
    case ErrorKind::kInvalidState: return "InvalidStateError";
    case ErrorKind::kArgument: return "ArgumentError";
    case ErrorKind::kNotSupported: return "NotSupportedError";
    case ErrorKind::kHttpRequest: return "HttpRequestError";
    case ErrorKind::kSocket: return "SocketError";
    case ErrorKind::kTls: return "TlsAuthenticationError";
    case ErrorKind::kTimeout: return "TimeoutError";
    case ErrorKind::kIo: return "IoError";
    case ErrorKind::kCanceled: return "CanceledError";
    case ErrorKind::kJson: return "JsonError";
    case ErrorKind::kPkcs11: return "Pkcs11Exception";
    case ErrorKind::kOther: break;
  }
  // Reached for kOther and for any kind value the switch does not list.
  return "Error";
}

// Only these two failure kinds let a non-runtime TryBind give up quietly.
bool IsCryptographicOrInvalidState(const std::exception& failure) {
  if (dynamic_cast<const CryptographicError*>(&failure) != nullptr) return true;
  const auto* error = dynamic_cast<const Shared::Diagnostics::Error*>(&failure);
  return error != nullptr && error->Kind() == ErrorKind::kInvalidState;
}

X509Certificate BindKey(AgentTpmTlsBinding::Facility facility, const Shared::Configuration::ClientConfig& config,
                        const Shared::Keys::AgentPrivateKeyReference& reference, const X509Certificate& certificate,
                        const AgentKeyStoreHost& host) {
  // Here preparation runs inside the gate, together with the key load.
  return Tpm::TpmPkcs11AccessGate::Run([&] {
    PrepareOrThrow(config, host);
    const TpmOpenSslLayout layout = TpmOpenSslLayout::ForHost(host);
    std::shared_ptr<evp_pkey_st> key;
    // The provider loads the key from the PKCS#11 URI alone, while the engine also needs the
    // module path located for this config and layout.
    if (facility == AgentTpmTlsBinding::Facility::kProvider) {
      TpmPkcs11OpenSslProvider::ApplyIfNeeded(config, layout);
      key = TpmPkcs11OpenSslProvider::LoadPrivateKey(reference.BuildOpenSslPkcs11Uri());
    } else {
      TpmPkcs11OpenSslEngine::ApplyIfNeeded(layout);
      key = TpmPkcs11OpenSslEngine::LoadPrivateKey(reference.BuildOpenSslPkcs11Uri(),
                                                   TpmPkcs11OpenSslProvider::FindTpmPkcs11ModulePath(config, layout));
    }
    // The loaded key is wrapped in a software signer so that VerifyPublicKeyMatch can compare it
    // with the certificate.
    const std::unique_ptr<SoftwareRsaSigner> signer = SoftwareRsaSigner::ForKey(key);
    AgentClientCertificateLoader::VerifyPublicKeyMatch(certificate, *signer);
    return certificate.WithPrivateKey(key.get());
  });
}

}  // namespace

std::optional<X509Certificate> AgentTpmTlsBinding::TryBind(Facility facility,
                                                          const Shared::Configuration::ClientConfig& config,
                                                          const Shared::Keys::AgentPrivateKeyReference& reference,
                                                          const X509Certificate& certificate, bool runtime,
                                                          const AgentKeyStoreHost& host) {
  try {
    return BindKey(facility, config, reference, certificate, host);
  } catch (const std::exception& failure) {
    // At runtime every failure becomes the mapped InvalidStateError. Otherwise cryptographic and
    // invalid-state failures give std::nullopt so the caller can try the other facility, and any
    // other failure is rethrown with its original type.
    if (runtime) throw MapTpmTlsBindFailure(config, reference, failure);
    if (IsCryptographicOrInvalidState(failure)) return std::nullopt;
    throw;
  }
}

X509Certificate AgentTpmTlsBinding::BindThroughPkcs11Signer(const Shared::Configuration::ClientConfig& config,
                                                           const Shared::Keys::AgentPrivateKeyReference& reference,
                                                           const X509Certificate& certificate,
                                                           const AgentKeyStoreHost& host) {
  // Preparation runs before the gate is taken, and a failure there throws without being mapped.
  PrepareOrThrow(config, host);
  return Tpm::TpmPkcs11AccessGate::Run([&] {
    // Create resolves the agent-wide custody, so this can write the fallback line or throw for the
    // Tpm tier.
    std::unique_ptr<IAgentPrivateKeyStore> store = AgentPrivateKeyStoreFactory::Create(config, host);
    std::unique_ptr<IAgentRsaSigner> signer = store->CreateRsaSigner(reference);
    try {
      // Only a CryptographicError from the check is mapped; anything else propagates as thrown.
      AgentClientCertificateLoader::VerifyPublicKeyMatch(certificate, *signer);
    } catch (const CryptographicError& failure) {
      throw MapTpmTlsBindFailure(config, reference, failure);
    }
    // When the signer is not a Pkcs11Rsa, or the mock token has no backing key for its handle,
    // material stays empty and kBindRequired is thrown.
    const auto* token_key = dynamic_cast<const Pkcs11Rsa*>(signer.get());
    auto material = token_key == nullptr
                        ? std::nullopt
                        : AgentPrivateKeyStoreFactory::Slot(host).SharedMock()->TryGetBackingRsa(token_key->PrivateKeyHandle());
    if (!material) throw InvalidStateError(std::string(kBindRequired));
    return certificate.WithPrivateKeyDer(std::span<const std::uint8_t>(material->data(), material->size()));
  });
}

bool AgentTpmTlsBinding::VerifyBinding(const Shared::Configuration::ClientConfig& config,
                                       const Shared::Keys::AgentPrivateKeyReference& reference,
                                       const X509Certificate& certificate, std::string& error,
                                       const AgentKeyStoreHost& host) {
  return Tpm::TpmPkcs11AccessGate::Run([&] {
    std::string prepare_error;
    // A preparation failure is reported as false with the reason in `error`. Later failures, such
    // as a mismatch that VerifyPublicKeyMatch reports as an exception, propagate instead.
    if (!AgentPrivateKeyStoreFactory::Slot(host).Availability()->TryPrepare(config, prepare_error)) {
      error = Shared::Base::IsBlank(prepare_error) ? std::string(Tpm::kTpmCouldNotStartSentence) : prepare_error;
      return false;
    }
    std::unique_ptr<IAgentPrivateKeyStore> store = AgentPrivateKeyStoreFactory::Create(config, host);
    std::unique_ptr<IAgentRsaSigner> signer = store->CreateRsaSigner(reference);
    AgentClientCertificateLoader::VerifyPublicKeyMatch(certificate, *signer);
    return true;
  });
}

InvalidStateError AgentTpmTlsBinding::MapTpmTlsBindFailure(const Shared::Configuration::ClientConfig& config,
                                                           const Shared::Keys::AgentPrivateKeyReference& reference,
                                                           const std::exception& failure) {
  const std::string_view message = failure.what();
  const std::string store = Tpm::TpmPkcs11Availability::ResolveStorePath(config);
  const std::string& label = reference.ObjectLabel;
  // The checks run in order and are case-insensitive. A message with "public key does not match"
  // gives the mismatch sentence even if it also says "was not found", while a message with only
  // "not found in the token" gives the label-and-store sentence.
  if (Shared::Base::ContainsIgnoreCase(message, "public key does not match")) {
    return InvalidStateError(std::string(kMismatchSentence));
  }
  if (Shared::Base::ContainsIgnoreCase(message, "non-exportable")) return InvalidStateError(std::string(kBindRequired));
  if (Shared::Base::ContainsIgnoreCase(message, "was not found") ||
      Shared::Base::ContainsIgnoreCase(message, "not found in the token")) {
    return InvalidStateError("TPM identity key '" + label + "' was not found in token store " + store +
                             ". Re-run enroll or recreate the key with varnel-agent enroll.");
  }
  // This catches any other failure. For example a PKCS#11 failure reads "(Pkcs11Exception)"
  // followed by the store path and the key label.
  return InvalidStateError("TPM agent identity could not be bound for TLS (" + KindName(failure) +
                           "). Verify token store " + store + " contains key '" + label + "', then re-run enroll.");
}

}  // namespace Varnel::Agent::Keys

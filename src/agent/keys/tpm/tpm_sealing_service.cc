/*
 * Seals and unseals data keys with an RSA key pair kept on a PKCS#11 token, working through
 * IPkcs11Library. Every token touch runs inside TpmPkcs11AccessGate::Run. The constructor opens a
 * session, which is logged in for the native module. It then looks up the wrap key pair by label
 * and creates it if it is absent, so later SealDek and UnsealDek calls can find it by label on the
 * session already held. Native-module and in-memory libraries are told apart by a dynamic_cast.
 * Only the native module logs in, closes sessions, and gets its key added by an external tool
 * through availability_. Dispose closes the session once and makes later seal and unseal calls
 * fail.
 */
#include "agent/keys/tpm/tpm_sealing_service.h"

#include <string>

#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"

namespace Varnel::Agent::Tpm {
namespace {

using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::InvalidStateError;

constexpr int kWrapKeyBits = 2048;

}  // namespace

TpmSealingService::TpmSealingService(const Shared::Configuration::ClientConfig& config,
                                     std::shared_ptr<IPkcs11Library> library,
                                     std::shared_ptr<const TpmPkcs11Availability> availability)
    : config_(config), library_(std::move(library)), availability_(std::move(availability)) {
  // Checked before entering the gate, so a null library never reaches the lambda.
  if (!library_) throw ArgumentError("library");
  TpmPkcs11AccessGate::Run([this] {
    try {
      OpenLoggedInSession();
      // A second lookup after creation confirms that the pair is actually visible on the current
      // session before construction succeeds.
      if (TryResolveWrapKeyPair()) return;
      EnsureWrapKeyPairCreated();
      if (!TryResolveWrapKeyPair()) throw InvalidStateError(std::string(kWrapKeyNotCreated));
    } catch (const Pkcs11Exception& failure) {
      CloseSessionQuietly();
      throw InvalidStateError(TpmPkcs11Availability::DescribePkcs11Failure(failure));
    } catch (...) {
      CloseSessionQuietly();
      throw;
    }
  });
}

TpmSealingService::~TpmSealingService() { Dispose(); }

// Decides every module-only step: login, session close, and key creation through the tool.
bool TpmSealingService::IsModule() const { return dynamic_cast<Pkcs11NativeLibrary*>(library_.get()) != nullptr; }

void TpmSealingService::OpenLoggedInSession() {
  // The native module gets its own preparation step instead of Initialize.
  if (auto* native = dynamic_cast<Pkcs11NativeLibrary*>(library_.get())) {
    native->PrepareForNativeSession();
  } else {
    library_->Initialize();
  }
  session_ = library_->OpenSession();
  if (IsModule()) library_->LoginUser(session_);
}

// A session handle of 0 means none is open. In-memory sessions are simply forgotten, and the
// handle is reset even if the close throws, so a handle is never closed twice.
void TpmSealingService::CloseSessionQuietly() noexcept {
  if (session_ == 0) return;
  try {
    if (IsModule()) library_->CloseSession(session_);
  } catch (...) {
    // The session goes with the module's next re-initialisation.
  }
  session_ = 0;
}

// The pair counts as present only when both the public and private objects are found. Absence
// shows up either as an invalid-object-handle return code or as an InvalidStateError saying the
// key was not found. Any other failure propagates.
bool TpmSealingService::TryResolveWrapKeyPair() {
  try {
    library_->FindPublicKeyByLabel(session_, kWrapKeyLabel);
    library_->FindPrivateKeyByLabel(session_, kWrapKeyLabel);
    return true;
  } catch (const Pkcs11Exception& failure) {
    if (failure.ReturnCode() == kCkrObjectHandleInvalid) return false;
    throw;
  } catch (const InvalidStateError& failure) {
    if (failure.Message().find("was not found") != std::string::npos) return false;
    throw;
  }
}

void TpmSealingService::EnsureWrapKeyPairCreated() {
  if (!IsModule()) {
    library_->GenerateRsaKeyPair(session_, kWrapKeyLabel, kWrapKeyBits);
    return;
  }
  // The session is closed before the tool runs. The new session opened after it returns is what
  // makes the added key visible.
  CloseSessionQuietly();
  std::string detail;
  // A null availability counts as a failed add, so with a native module and no availability the
  // constructor fails with the store-init sentence.
  const bool added =
      availability_ != nullptr &&
      availability_->TryAddKeyWithPtool(TpmPkcs11Availability::ResolveStorePath(config_),
                                        Shared::Keys::AgentKeyCustodyResolver::ResolveTpmTokenLabel(config_),
                                        kWrapKeyLabel, kWrapKeyBits, detail);
  if (!added) {
    throw InvalidStateError(TpmPkcs11Availability::MapStoreInitFailure(
        detail.empty() ? std::nullopt : std::optional<std::string_view>(detail)));
  }
  // The tool changed the token behind the module: a new session sees it.
  OpenLoggedInSession();
}

std::vector<std::uint8_t> TpmSealingService::SealDek(std::span<const std::uint8_t> dek) {
  // The length check runs outside the gate and before the disposed check, so a wrong-sized key
  // fails even on a released service.
  if (dek.size() != kDekSize) throw ArgumentError("DEK must be 32 bytes.");
  return TpmPkcs11AccessGate::Run([&] {
    if (disposed_) throw InvalidStateError("The TPM sealing service has been released.");
    // The public key is looked up on each call rather than cached, so every seal uses whatever the
    // token holds under the label.
    const Pkcs11Handle public_key = library_->FindPublicKeyByLabel(session_, kWrapKeyLabel);
    return library_->RsaOaepEncrypt(session_, public_key, dek);
  });
}

Shared::Keys::SecretBytes TpmSealingService::UnsealDek(std::span<const std::uint8_t> wrapped_dek) {
  // Wrapped input is not length-checked here; a bad blob fails inside the library's decrypt.
  return TpmPkcs11AccessGate::Run([&] {
    if (disposed_) throw InvalidStateError("The TPM sealing service has been released.");
    const Pkcs11Handle private_key = library_->FindPrivateKeyByLabel(session_, kWrapKeyLabel);
    return library_->RsaOaepDecrypt(session_, private_key, wrapped_dek);
  });
}

void TpmSealingService::Dispose() noexcept {
  if (disposed_) return;
  // disposed_ is set before the close, so a seal or unseal after Dispose throws instead of using a
  // handle that is 0.
  disposed_ = true;
  TpmPkcs11AccessGate::Run([this] { CloseSessionQuietly(); });
}

}  // namespace Varnel::Agent::Tpm

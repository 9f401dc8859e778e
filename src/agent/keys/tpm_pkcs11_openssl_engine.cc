// The ENGINE interface is deprecated in OpenSSL 3 but is the only way to
// reach libp11's engine.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "agent/keys/tpm_pkcs11_openssl_engine.h"

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "agent/keys/agent_private_key_store_factory.h"
#include "agent/keys/software_rsa_signer.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/keys/tpm/tpm_pkcs11_readiness.h"
#include "shared/base/ascii_text.h"
#include "shared/crypto/crypto_error.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Shared::Diagnostics::InvalidStateError;

// The one engine of the process, started on first use for one module and
// kept (a functional reference) until the process ends: finishing it would
// finalise the module under every other user. Guarded by the access gate.
ENGINE*& EngineSlot() {
  // The slot is a function-local static, so it exists from the first call on; it holds nullptr
  // until StartedEngine succeeds and again after Release.
  static ENGINE* engine = nullptr;
  return engine;
}

// Once the slot holds an engine, it is returned as is, so the module path given on later calls has
// no effect until Release empties the slot.
ENGINE* StartedEngine(std::string_view pkcs11_module) {
  ENGINE*& engine = EngineSlot();
  if (engine != nullptr) return engine;
  // ENGINE_by_id gives a structural reference. A null result means the "pkcs11" engine could not
  // be found or loaded, and the drained OpenSSL error queue goes into the message.
  ENGINE* candidate = ENGINE_by_id("pkcs11");
  if (candidate == nullptr) {
    throw InvalidStateError("The OpenSSL PKCS#11 engine could not be loaded (" + Shared::Crypto::DrainOpenSslErrors() + ").");
  }
  const std::string module(pkcs11_module);
  // The steps short-circuit in order, and the module path is set before ENGINE_init, which takes
  // the functional reference. The first step that does not return 1 skips the rest.
  if (ENGINE_ctrl_cmd_string(candidate, "MODULE_PATH", module.c_str(), 0) != 1 ||
      ENGINE_ctrl_cmd_string(candidate, "PIN", "", 0) != 1 || ENGINE_init(candidate) != 1) {
    // The error queue is drained before ENGINE_free, so the message carries the reasons of
    // whichever step failed.
    const std::string detail = Shared::Crypto::DrainOpenSslErrors();
    ENGINE_free(candidate);
    throw InvalidStateError("The OpenSSL PKCS#11 engine could not start (" + detail + ").");
  }
  ENGINE_free(candidate);  // The functional reference of ENGINE_init stays.
  // The slot is filled only after ENGINE_init succeeded, so a failed start leaves it null and the
  // next call tries again from scratch.
  engine = candidate;
  return engine;
}

// A key loaded through the engine; signatures go into the module, so they
// are made under the gate.
class GatedOpenSslSigner final : public IAgentRsaSigner {
 public:
  // Takes ownership of a SoftwareRsaSigner built over the engine-loaded key.
  explicit GatedOpenSslSigner(std::unique_ptr<SoftwareRsaSigner> key) : key_(std::move(key)) {}
  int KeySizeBits() const override { return key_->KeySizeBits(); }
  // Only signing runs through the gate; the digest is captured by reference and the signature
  // bytes Run returns are passed back unchanged.
  std::vector<std::uint8_t> SignSha256Digest(std::span<const std::uint8_t> digest) const override {
    return Tpm::TpmPkcs11AccessGate::Run([&] { return key_->SignSha256Digest(digest); });
  }
  std::vector<std::uint8_t> PublicKeySpkiDer() const override { return key_->PublicKeySpkiDer(); }

 private:
  std::unique_ptr<SoftwareRsaSigner> key_;
};

}  // namespace

// True when at least one EngineModules candidate is a regular file; an empty candidate list gives
// false.
bool TpmPkcs11OpenSslEngine::IsEngineAvailable(const TpmOpenSslLayout& layout) {
  return !TpmOpenSslLayout::FirstFile(layout.EngineModules).empty();
}

// A non-blank OPENSSL_CONF, whatever it names, is left untouched. When the variable is unset or
// blank and the shipped file is missing, nothing changes either.
void TpmPkcs11OpenSslEngine::ApplyIfNeeded(const TpmOpenSslLayout& layout) {
  const char* current = std::getenv(TpmPkcs11OpenSslProvider::kConfigVariable);
  if (current != nullptr && !Shared::Base::IsBlank(current)) return;
  const fs::path shipped = fs::path(layout.ConfigDirectory) / kShippedFile;
  if (TpmOpenSslLayout::IsFile(shipped.string())) ::setenv(TpmPkcs11OpenSslProvider::kConfigVariable, shipped.c_str(), 1);
}

std::shared_ptr<evp_pkey_st> TpmPkcs11OpenSslEngine::LoadPrivateKey(std::string_view uri,
                                                                    std::string_view pkcs11_module) {
  // The whole load, including starting the engine on first use, runs inside the gate, so the slot
  // and the module see one caller at a time.
  return Tpm::TpmPkcs11AccessGate::Run([&]() -> std::shared_ptr<evp_pkey_st> {
    const std::string text(uri);
    EVP_PKEY* key = ENGINE_load_private_key(StartedEngine(pkcs11_module), text.c_str(), nullptr, nullptr);
    if (key == nullptr) {
      throw Shared::Crypto::CryptographicError("The PKCS#11 key " + text + " was not found in the token (" +
                                               Shared::Crypto::DrainOpenSslErrors() + ").");
    }
    // Clears whatever the engine left queued during a successful load, so the queue starts empty
    // for later OpenSSL calls.
    ERR_clear_error();
    return std::shared_ptr<evp_pkey_st>(key, EVP_PKEY_free);
  });
}

// Finishing drops the functional reference held since StartedEngine. With the slot null, the next
// LoadPrivateKey starts a new engine, and a second Release finds null and does nothing.
void TpmPkcs11OpenSslEngine::Release() {
  Tpm::TpmPkcs11AccessGate::Run([] {
    ENGINE*& engine = EngineSlot();
    if (engine == nullptr) return;
    ENGINE_finish(engine);
    engine = nullptr;
  });
}

bool AgentTpmEngineIdentitySigner::IsAvailable(const Shared::Configuration::ClientConfig& config,
                                               const AgentKeyStoreHost& host) {
  // Under the mock module switch this is false even when the engine file exists.
  if (AgentPrivateKeyStoreFactory::ShouldUseMockModule(config, host)) return false;
  return TpmPkcs11OpenSslEngine::IsEngineAvailable(TpmOpenSslLayout::ForHost(host));
}

std::unique_ptr<IAgentRsaSigner> AgentTpmEngineIdentitySigner::CreateIdentitySigner(
    const Shared::Configuration::ClientConfig& config, const Shared::Keys::AgentPrivateKeyReference& reference,
    const AgentKeyStoreHost& host) {
  std::string error;
  if (!AgentPrivateKeyStoreFactory::Slot(host).Availability()->TryPrepare(config, error)) {
    // TryPrepare reports its reason through `error`; a blank reason falls back to
    // kTpmCouldNotStartSentence.
    throw InvalidStateError(Shared::Base::IsBlank(error) ? std::string(Tpm::kTpmCouldNotStartSentence) : error);
  }
  // LoadPrivateKey calls Run again inside this lambda. The layout lookup, OPENSSL_CONF and the key
  // load all happen within this outer gated call.
  return Tpm::TpmPkcs11AccessGate::Run([&]() -> std::unique_ptr<IAgentRsaSigner> {
    const TpmOpenSslLayout layout = TpmOpenSslLayout::ForHost(host);
    // Runs before the load so that OPENSSL_CONF may already name the shipped engine configuration
    // when the engine starts.
    TpmPkcs11OpenSslEngine::ApplyIfNeeded(layout);
    std::shared_ptr<evp_pkey_st> key = TpmPkcs11OpenSslEngine::LoadPrivateKey(
        reference.BuildOpenSslPkcs11Uri(), TpmPkcs11OpenSslProvider::FindTpmPkcs11ModulePath(config, layout));
    // The key's shared ownership moves into the SoftwareRsaSigner, and the wrapper routes each
    // signature through the gate.
    return std::make_unique<GatedOpenSslSigner>(SoftwareRsaSigner::ForKey(std::move(key)));
  });
}

}  // namespace Varnel::Agent::Keys

// The private-key store whose keys are RSA objects in the TPM's PKCS#11 token
// (or in the in-memory token under the mock switch): the identity key under
// custody "tpm", and certificate keys of the TPM tier. Keys are named by
// their object label; new token keys are made with tpm2_ptool addkey (the
// module's own key generation is not used) and imported keys with tpm2_ptool
// import (tpm2-pkcs11 takes no private key through C_CreateObject; the
// in-memory token does). An import goes in under the staging label and
// takes the label only once it is in, so a failed import keeps the
// previous key.
//
// A certificate key generated for a (re-)issuance is a new key pair under
// the staging label "<label>.staged": an existing pair under the label is
// never reused for it, and the staged pair takes the label only when the
// caller promotes it after the certificate is deployed. The identity key of
// an enrollment reuses a pair already under its label, and keys under an
// "agent-rotate-" label are made in place (that label is itself temporary).
// A staged pair takes the label only once the pair under it has moved aside
// (to "<label>.replaced"); that pair is destroyed last, and gets its label
// back when the staged one cannot take it.
// Reserved labels are refused for imports and never destroyed by label;
// only a failed rotation removes its own new key (DiscardRotationKey).
//
// Holds one logged-in session from construction to destruction. Every
// operation runs under TpmPkcs11AccessGate. A long-lived store survives a
// re-initialisation of the module by another component: an operation that
// fails because its session or a handle died, or because the module was
// left finalised, reopens the session (initialising the module again when
// it was finalised) and runs once more; the destructor never throws. Built for one piece of work;
// one thread at a time; signers it returns use its session and must be
// destroyed first.
#ifndef VARNEL_AGENT_KEYS_TPM_PKCS11_KEY_STORE_H_
#define VARNEL_AGENT_KEYS_TPM_PKCS11_KEY_STORE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/i_agent_private_key_store.h"
#include "agent/keys/tpm/i_pkcs11_library.h"
#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/configuration/client_config.h"

namespace Varnel::Agent::Keys {

class TpmPkcs11KeyStore final : public IAgentPrivateKeyStore {
 public:
  static constexpr std::string_view kStagingSuffix = ".staged";
  static constexpr std::string_view kReplacedSuffix = ".replaced";

  // Initialises the library, opens a session and (for a module) logs in; a
  // PKCS#11 failure becomes an invalid-state error with its operator
  // sentence. `availability` runs tpm2_ptool for new module keys.
  TpmPkcs11KeyStore(const Shared::Configuration::ClientConfig& config, std::shared_ptr<Tpm::IPkcs11Library> library,
                    std::shared_ptr<const Tpm::TpmPkcs11Availability> availability);
  ~TpmPkcs11KeyStore() override;
  TpmPkcs11KeyStore(const TpmPkcs11KeyStore&) = delete;
  TpmPkcs11KeyStore& operator=(const TpmPkcs11KeyStore&) = delete;

  Shared::Keys::AgentKeyCustodyKind Custody() const noexcept override { return Shared::Keys::AgentKeyCustodyKind::Tpm; }
  Shared::Keys::AgentKeyGenerationResult GenerateEnrollmentKey(std::string_view subject_dn,
                                                               std::string_view key_output_path) override;
  // Algorithms other than Either, RSA2048 and RSA4096: NotSupportedError
  // "TPM key storage supports RSA-2048 and RSA-4096 only in this release.".
  Shared::Keys::AgentKeyGenerationResult GenerateClientSuppliedKey(
      std::string_view object_label, std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
      Shared::Keys::CertificateKeyAlgorithmKind algorithm,
      const Shared::Certificate::ClientCsrSubjectOptions& subject) override;
  std::unique_ptr<IAgentRsaSigner> CreateRsaSigner(const Shared::Keys::AgentPrivateKeyReference& reference) override;
  Shared::Keys::AgentPrivateKeyReference ImportServerGeneratedPrivateKey(std::string_view object_label,
                                                                         std::string_view private_key_pem) override;
  void DestroyPrivateKeyByLabel(std::string_view object_label) override;
  void PromoteStagedKey(const Shared::Keys::AgentPrivateKeyReference& reference) override;
  void DiscardStagedKey(const Shared::Keys::AgentPrivateKeyReference& reference) override;
  void DiscardRotationKey(const Shared::Keys::AgentPrivateKeyReference& reference) override;

  // "pkcs11:token=<token>;object=<label>;type=private;handle=<p>;public=<q>".
  Shared::Keys::AgentPrivateKeyReference BuildReference(std::string_view object_label, int key_bits,
                                                        Tpm::Pkcs11Handle private_key,
                                                        Tpm::Pkcs11Handle public_key) const;

 private:
  struct KeyPair {
    bool Found = false;
    Tpm::Pkcs11Handle Private = 0;
    Tpm::Pkcs11Handle Public = 0;
  };

  bool IsModule() const;
  // The module was finalised (a failed re-initialisation leaves it so).
  bool IsModuleFinalized() const;
  void ReopenSession();
  // Runs `action` under the gate; once more after ReopenSession when it
  // failed on a stale session or handle or on a finalised module.
  template <typename Action>
  decltype(auto) WithLiveSession(Action&& action) {
    return Tpm::TpmPkcs11AccessGate::Run([&]() -> decltype(auto) {
      try {
        return action();
      } catch (const Tpm::Pkcs11Exception& failure) {
        if (!Tpm::IsStaleHandle(failure.ReturnCode())) throw;
      } catch (const std::exception&) {
        if (!IsModuleFinalized()) throw;
      }
      ReopenSession();
      return action();
    });
  }
  void ReplaceWithStaged(std::string_view label);
  KeyPair TryResolveExistingKeyPair(std::string_view label);
  void EnsureSessionCanCreateKey();
  void RefreshSessionAfterExternalStoreUpdate();
  KeyPair CreateKeyPair(std::string_view label, int bits);
  void ImportWithTool(std::string_view label, std::string_view private_key_pem);
  Shared::Keys::AgentKeyGenerationResult Finish(std::string_view subject_dn, const std::vector<std::string>& dns_names,
                                                std::string_view reference_label, const KeyPair& pair, int bits);

  Shared::Configuration::ClientConfig config_;
  std::shared_ptr<Tpm::IPkcs11Library> library_;
  std::shared_ptr<const Tpm::TpmPkcs11Availability> availability_;
  std::string token_label_;
  Tpm::Pkcs11Handle session_ = 0;
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_TPM_PKCS11_KEY_STORE_H_

// The software tier of private-key custody: keys generated or received in
// memory, encoded as PKCS#8 DER, sealed with AES-256-GCM under a wrapping key
// derived from the machine id and the install secret, and written to
// "agent.key.enc" in the identity directory (the identity key) or to
// "<sanitized label>.key.enc" in the certificate storage directory.
//
// Files are written 0600 in 0700 directories through a temporary file and a
// rename; generated keys are staged as "<final name>.staged" until promoted.
// The wrapping key exists from construction to destruction (wiped then).
//
// CreateRsaSigner opens a key once per store: the RSA key unsealed from a
// file is kept (in OpenSSL's key object, never as plaintext bytes) together
// with the sealed blob it came from, and later signers share it for as long
// as the file still holds that same blob. The file is read on every call, so
// a key replaced on disk (rotation, import, promotion, by this store or
// another) is unsealed anew and a deleted one is reported missing. Dispose
// and destruction drop the kept keys; a signer already handed out keeps its
// key alive until it is destroyed.
//
// Built by AgentPrivateKeyStoreFactory for one piece of work (the signing
// stage of a mutual-TLS client keeps one for the client's lifetime); one
// thread at a time. Signers it returned may sign on other threads.
#ifndef VARNEL_AGENT_KEYS_SOFTWARE_SEALED_KEY_STORE_H_
#define VARNEL_AGENT_KEYS_SOFTWARE_SEALED_KEY_STORE_H_

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/i_agent_private_key_store.h"
#include "agent/keys/software_rsa_signer.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/machine_identity.h"
#include "shared/keys/secret_buffer.h"

namespace Varnel::Agent::Keys {

class SoftwareSealedKeyStore final : public IAgentPrivateKeyStore {
 public:
  static constexpr std::string_view kIdentityKeyFileName = "agent.key.enc";
  static constexpr std::string_view kStagingSuffix = ".staged";

  // Resolves the identity and key directories and derives the wrapping key;
  // machine-id and install-secret errors propagate, so a store never exists
  // without its key.
  explicit SoftwareSealedKeyStore(
      const Shared::Configuration::ClientConfig& config,
      const Shared::Keys::MachineIdentity& machine_identity = Shared::Keys::MachineIdentity::System());
  ~SoftwareSealedKeyStore() override;
  SoftwareSealedKeyStore(const SoftwareSealedKeyStore&) = delete;
  SoftwareSealedKeyStore& operator=(const SoftwareSealedKeyStore&) = delete;

  // A new RSA-2048 key with a plain CSR (subject `subject_dn`, no extensions,
  // SHA-256), sealed and staged. The identity operation of the interface.
  Shared::Keys::AgentKeyGenerationResult GenerateAndSeal(std::string_view subject_dn, std::string_view object_label,
                                                         bool is_identity_key);

  Shared::Keys::AgentKeyCustodyKind Custody() const noexcept override {
    return Shared::Keys::AgentKeyCustodyKind::SoftwareSealed;
  }
  Shared::Keys::AgentKeyGenerationResult GenerateEnrollmentKey(std::string_view subject_dn,
                                                               std::string_view key_output_path) override;
  Shared::Keys::AgentKeyGenerationResult GenerateClientSuppliedKey(
      std::string_view object_label, std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
      Shared::Keys::CertificateKeyAlgorithmKind algorithm,
      const Shared::Certificate::ClientCsrSubjectOptions& subject) override;
  // Errors: "Reference is not software-sealed."; "Sealed private key file is
  // missing."; unseal errors; a non-RSA key: CryptographicError.
  std::unique_ptr<IAgentRsaSigner> CreateRsaSigner(const Shared::Keys::AgentPrivateKeyReference& reference) override;
  // Blank label: ArgumentError "Object label is required."; blank PEM:
  // ArgumentError "Private key PEM is required.". Algorithm text "rsa_2048".
  Shared::Keys::AgentPrivateKeyReference ImportServerGeneratedPrivateKey(std::string_view object_label,
                                                                         std::string_view private_key_pem) override;
  void DestroyPrivateKeyByLabel(std::string_view object_label) override;
  void PromoteStagedKey(const Shared::Keys::AgentPrivateKeyReference& reference) override;
  void DiscardStagedKey(const Shared::Keys::AgentPrivateKeyReference& reference) override;
  void DiscardRotationKey(const Shared::Keys::AgentPrivateKeyReference& reference) override;

  // Wipes the wrapping key and drops the opened keys; later operations throw
  // InvalidStateError.
  void Dispose() noexcept;

  // Where the key of a label lives: "agent.key.enc" in the identity directory
  // for the identity flag or the exact label "agent-identity", else the
  // sanitized label + ".key.enc" in the key directory.
  std::filesystem::path KeyPath(std::string_view object_label, bool is_identity_key) const;
  std::filesystem::path StagedKeyPath(std::string_view object_label, bool is_identity_key) const;

  const std::string& IdentityPath() const noexcept { return identity_path_; }
  const std::string& KeysPath() const noexcept { return keys_path_; }

 private:
  void SealAndWrite(const std::filesystem::path& path, const Shared::Keys::SecretBytes& pkcs8_der) const;
  const Shared::Keys::SecretBytes& WrappingKey() const;
  // The label a reference opens: its ObjectLabel, or "agent-identity" for the
  // identity flag.
  std::filesystem::path ReferenceKeyPath(const Shared::Keys::AgentPrivateKeyReference& reference) const;

  Shared::Configuration::ClientConfig config_;
  std::string identity_path_;
  std::string keys_path_;
  Shared::Keys::SecretBytes wrapping_key_;

  // A key CreateRsaSigner opened, with the sealed blob it was opened from.
  struct OpenedKey {
    std::vector<std::uint8_t> sealed_blob;
    SoftwareRsaSigner::SharedKey key;
  };
  // By key file path; a handful at most (kMaxOpenedKeys).
  std::map<std::string, OpenedKey> opened_keys_;
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_SOFTWARE_SEALED_KEY_STORE_H_

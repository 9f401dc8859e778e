// The middle tier of private-key custody: each key is sealed (AES-256-GCM)
// under a fresh random 32-byte data key, and the data key is sealed by the
// TPM (TpmSealingService, RSA-OAEP with the token's "varnel-dek-wrap" pair)
// and kept Base64-encoded in a JSON sidecar beside the blob. The key exists
// on disk only encrypted, and only this host's TPM recovers its data key;
// signing happens in process memory after unsealing.
//
// Where a key lives (MaterialPaths): the identity key ("agent-identity", or
// the identity flag) as "agent.tpmwrap.enc" and "agent.tpmwrap.json" in the
// identity directory; every other label as "privkey.tpmwrap.enc" and
// "privkey.tpmwrap.json" in the subdirectory of the certificate storage
// directory named by the file-name form of the label.
//
// Blob and sidecar are written as a pair: both go to temporary files first
// (0600, flushed), then the blob is renamed into place and the sidecar last,
// so the pair in place never holds a blob whose data key is not yet written
// next to it... and a reader that finds a blob the sidecar cannot open
// finishes an interrupted pair from the pending sidecar. Generated keys are
// staged (".staged" after both names) until promoted, as in the other stores.
//
// Built by AgentPrivateKeyStoreFactory for one piece of work; owns its
// sealing service. One thread at a time; signers it returns hold their own
// key and may outlive it.
#ifndef VARNEL_AGENT_KEYS_TPM_WRAPPED_DISK_KEY_STORE_H_
#define VARNEL_AGENT_KEYS_TPM_WRAPPED_DISK_KEY_STORE_H_

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/keys/i_agent_private_key_store.h"
#include "agent/keys/tpm/tpm_sealing_service.h"
#include "shared/configuration/client_config.h"
#include "shared/keys/secret_buffer.h"

namespace Varnel::Agent::Keys {

class TpmWrappedDiskKeyStore final : public IAgentPrivateKeyStore {
 public:
  static constexpr std::string_view kIdentityBlobName = "agent.tpmwrap.enc";
  static constexpr std::string_view kIdentitySidecarName = "agent.tpmwrap.json";
  static constexpr std::string_view kBlobName = "privkey.tpmwrap.enc";
  static constexpr std::string_view kSidecarName = "privkey.tpmwrap.json";
  static constexpr std::string_view kStagingSuffix = ".staged";
  // The sidecar of a pair whose blob is already in place.
  static constexpr std::string_view kPendingSuffix = ".pending";
  static constexpr std::string_view kMetadataMissing = "TPM-wrapped disk metadata is missing.";

  struct MaterialPaths {
    std::filesystem::path Blob;
    std::filesystem::path Sidecar;
  };

  // Nothing touches the TPM here.
  TpmWrappedDiskKeyStore(const Shared::Configuration::ClientConfig& config,
                         std::unique_ptr<Tpm::TpmSealingService> sealing);
  ~TpmWrappedDiskKeyStore() override;
  TpmWrappedDiskKeyStore(const TpmWrappedDiskKeyStore&) = delete;
  TpmWrappedDiskKeyStore& operator=(const TpmWrappedDiskKeyStore&) = delete;

  // Where the key of a label lives (one rule for writing, reading, deleting).
  static MaterialPaths ResolveMaterialPaths(const Shared::Configuration::ClientConfig& config,
                                            std::string_view object_label, bool is_identity_key);
  static MaterialPaths Staged(const MaterialPaths& paths);

  // A new RSA-2048 key with a plain CSR, sealed and staged.
  Shared::Keys::AgentKeyGenerationResult GenerateAndSeal(std::string_view subject_dn, std::string_view object_label,
                                                         bool is_identity_key);

  Shared::Keys::AgentKeyCustodyKind Custody() const noexcept override {
    return Shared::Keys::AgentKeyCustodyKind::TpmWrappedDisk;
  }
  Shared::Keys::AgentKeyGenerationResult GenerateEnrollmentKey(std::string_view subject_dn,
                                                               std::string_view key_output_path) override;
  Shared::Keys::AgentKeyGenerationResult GenerateClientSuppliedKey(
      std::string_view object_label, std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
      Shared::Keys::CertificateKeyAlgorithmKind algorithm,
      const Shared::Certificate::ClientCsrSubjectOptions& subject) override;
  // Errors: "Reference is not TPM-wrapped disk."; kMetadataMissing; file,
  // unseal and PKCS#11 errors as they come.
  std::unique_ptr<IAgentRsaSigner> CreateRsaSigner(const Shared::Keys::AgentPrivateKeyReference& reference) override;
  Shared::Keys::AgentPrivateKeyReference ImportServerGeneratedPrivateKey(std::string_view object_label,
                                                                         std::string_view private_key_pem) override;
  // Deletes blob and sidecar (and a staged pair); the wrap key stays.
  void DestroyPrivateKeyByLabel(std::string_view object_label) override;
  void PromoteStagedKey(const Shared::Keys::AgentPrivateKeyReference& reference) override;
  void DiscardStagedKey(const Shared::Keys::AgentPrivateKeyReference& reference) override;
  void DiscardRotationKey(const Shared::Keys::AgentPrivateKeyReference& reference) override;

  // Moves the pair `from` over the pair `to`: blob first, sidecar last; a
  // missing source file is skipped.
  static void ReplacePair(const MaterialPaths& from, const MaterialPaths& to);

 private:
  void WriteSealedMaterial(const MaterialPaths& paths, std::string_view object_label,
                           const Shared::Keys::SecretBytes& pkcs8_der, bool is_identity_key);
  Shared::Keys::SecretBytes UnsealDataKey(const std::filesystem::path& sidecar_path);

  Shared::Configuration::ClientConfig config_;
  std::unique_ptr<Tpm::TpmSealingService> sealing_;
};

}  // namespace Varnel::Agent::Keys

#endif  // VARNEL_AGENT_KEYS_TPM_WRAPPED_DISK_KEY_STORE_H_

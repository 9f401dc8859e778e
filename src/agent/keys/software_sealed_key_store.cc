/*
 * Keeps agent private keys on disk, sealed under a wrapping key derived at construction from the
 * machine id and the install secret. Generated keys are sealed to a staging path beside their
 * final file and moved into place by PromoteStagedKey. Keys under a rotation label are written
 * straight to their own path, and imported keys go to their final path. CreateRsaSigner unseals a
 * key file into a SoftwareRsaSigner and caches the opened key per path together with the sealed
 * bytes it came from, so later signers over unchanged bytes skip unsealing. Dispose clears the
 * wrapping key and the cache, after which WrappingKey and every method that needs it throw
 * InvalidStateError.
 */
#include "agent/keys/software_sealed_key_store.h"

#include "agent/keys/client_supplied_key_generation.h"
#include "agent/keys/key_store_files.h"
#include "agent/keys/software_rsa_signer.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/key_file_writer.h"
#include "shared/base/ascii_text.h"
#include "shared/keys/pem_bytes.h"
#include "shared/keys/reserved_key_labels.h"
#include "shared/keys/software_sealed_key_crypto.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::AgentIdentityLayout;
using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::InvalidStateError;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyGenerationResult;
using Shared::Keys::AgentPrivateKeyReference;
using Shared::Keys::KeyFileWriter;
using Shared::Keys::ReservedKeyLabels;
using Shared::Keys::SecretBytes;
using Shared::Keys::SoftwareSealedKeyCrypto;

// Keys kept open per store; the signing stage needs one, the sync's label
// checks a few in a row.
constexpr std::size_t kMaxOpenedKeys = 8;

// Every reference this store hands out has custody kind SoftwareSealed, which CreateRsaSigner and
// PromoteStagedKey check before acting.
std::shared_ptr<const AgentPrivateKeyReference> SealedReference(std::string_view label, std::string algorithm,
                                                                bool is_identity_key) {
  return KeyStoreFiles::MakeReference(AgentKeyCustodyKind::SoftwareSealed, label, std::move(algorithm),
                                      is_identity_key);
}

using KeyStoreFiles::IsIdentityKey;
using KeyStoreFiles::RegularFileExists;
using KeyStoreFiles::RemoveIfPresent;

}  // namespace

SoftwareSealedKeyStore::SoftwareSealedKeyStore(const Shared::Configuration::ClientConfig& config,
                                               const Shared::Keys::MachineIdentity& machine_identity)
    : config_(config),
      identity_path_(AgentIdentityPathResolver::ResolveIdentityPath(config)),
      keys_path_(AgentIdentityPathResolver::ResolveCertificateStoragePath(config)) {
  // The install secret lives only in a local SecretBytes for the derivation; of these inputs, the
  // store keeps only the derived wrapping key.
  const std::string install_secret_path = AgentIdentityPathResolver::ResolveInstallSecretPath(config);
  const std::string machine_id = machine_identity.ReadMachineId();
  const SecretBytes install_secret = machine_identity.ReadInstallSecret(install_secret_path);
  wrapping_key_ = SoftwareSealedKeyCrypto::DeriveWrappingKey(machine_id, install_secret.span());
}

SoftwareSealedKeyStore::~SoftwareSealedKeyStore() { Dispose(); }

// Marked noexcept so the destructor can call it. Once wrapping_key_ is empty WrappingKey throws,
// and clearing opened_keys_ drops the store's hold on opened keys, while signers already handed
// out keep their own key alive.
void SoftwareSealedKeyStore::Dispose() noexcept {
  wrapping_key_.Clear();
  opened_keys_.clear();
}

const SecretBytes& SoftwareSealedKeyStore::WrappingKey() const {
  if (wrapping_key_.empty()) throw InvalidStateError("The software-sealed key store has been released.");
  return wrapping_key_;
}

// Identity keys, as IsIdentityKey decides from the label and flag, are one file in the identity
// directory. Any other label maps to a sealed-key file under the certificate storage path.
fs::path SoftwareSealedKeyStore::KeyPath(std::string_view object_label, bool is_identity_key) const {
  if (IsIdentityKey(object_label, is_identity_key)) return fs::path(identity_path_) / kIdentityKeyFileName;
  return fs::path(AgentIdentityLayout::SealedKeyPath(keys_path_, object_label));
}

fs::path SoftwareSealedKeyStore::StagedKeyPath(std::string_view object_label, bool is_identity_key) const {
  fs::path path = KeyPath(object_label, is_identity_key);
  // Appending the suffix keeps the staged file in the same directory as the final file it will
  // replace.
  path += std::string(kStagingSuffix);
  return path;
}

fs::path SoftwareSealedKeyStore::ReferenceKeyPath(const AgentPrivateKeyReference& reference) const {
  return KeyPath(reference.ObjectLabel, reference.IsIdentityKey);
}

void SoftwareSealedKeyStore::SealAndWrite(const fs::path& path, const SecretBytes& pkcs8_der) const {
  // The plaintext PKCS#8 is sealed first, and only the sealed blob reaches the disk, through an
  // atomic write.
  const std::vector<std::uint8_t> blob = SoftwareSealedKeyCrypto::Seal(pkcs8_der.span(), WrappingKey().span());
  KeyFileWriter::WriteAtomically(path, std::span<const std::uint8_t>(blob));
}

AgentKeyGenerationResult SoftwareSealedKeyStore::GenerateAndSeal(std::string_view subject_dn,
                                                                 std::string_view object_label, bool is_identity_key) {
  // Identity keys and rotation labels skip the certificate-label check; any other label must pass
  // EnsureCertificateLabel before a key is generated.
  if (!IsIdentityKey(object_label, is_identity_key) && !ReservedKeyLabels::IsRotationLabel(object_label)) {
    ReservedKeyLabels::EnsureCertificateLabel(object_label);
  }
  // Called only for its check: a released store throws here, before an RSA key is generated or any
  // file is written.
  WrappingKey();
  CsrAndPkcs8 generated = ClientSuppliedKeyGeneration::GenerateRsa2048ForSubjectText(subject_dn);
  SealAndWrite(StagedKeyPath(object_label, is_identity_key), generated.Pkcs8Der);
  // The plaintext key is cleared as soon as it has been sealed.
  generated.Pkcs8Der.Clear();
  // The reference records rsa_2048 because GenerateRsa2048ForSubjectText made the key.
  return AgentKeyGenerationResult(std::move(generated.CsrPem), std::nullopt,
                                  SealedReference(object_label, "rsa_2048", is_identity_key));
}

AgentKeyGenerationResult SoftwareSealedKeyStore::GenerateEnrollmentKey(std::string_view subject_dn,
                                                                       std::string_view /*key_output_path*/) {
  // key_output_path is ignored; the enrollment key always goes to the staged identity-key path.
  return GenerateAndSeal(subject_dn, ReservedKeyLabels::kIdentityLabel, true);
}

AgentKeyGenerationResult SoftwareSealedKeyStore::GenerateClientSuppliedKey(
    std::string_view object_label, std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
    Shared::Keys::CertificateKeyAlgorithmKind algorithm, const Shared::Certificate::ClientCsrSubjectOptions& subject) {
  // A certificate key never takes a reserved label; an identity rotation
  // stages its new key under its own "agent-rotate-" label.
  if (!ReservedKeyLabels::IsRotationLabel(object_label)) ReservedKeyLabels::EnsureCertificateLabel(object_label);
  // As in GenerateAndSeal, this fails a released store before any key is generated.
  WrappingKey();
  CsrAndPkcs8 generated = ClientSuppliedKeyGeneration::GenerateCsrAndPkcs8(primary_dns_name, dns_names, algorithm, subject);
  // A rotation label is itself a fresh temporary name that replaces nothing,
  // so its key is written in place; the rotation promotes it by copying it
  // over the identity key.
  SealAndWrite(ReservedKeyLabels::IsRotationLabel(object_label) ? KeyPath(object_label, false)
                                                                : StagedKeyPath(object_label, false),
               generated.Pkcs8Der);
  // The plaintext key is cleared once it is sealed.
  generated.Pkcs8Der.Clear();
  return AgentKeyGenerationResult(
      std::move(generated.CsrPem), std::nullopt,
      SealedReference(object_label, ClientSuppliedKeyGeneration::ToReferenceAlgorithm(algorithm), false));
}

std::unique_ptr<IAgentRsaSigner> SoftwareSealedKeyStore::CreateRsaSigner(const AgentPrivateKeyReference& reference) {
  if (reference.Storage != AgentKeyCustodyKind::SoftwareSealed) {
    throw InvalidStateError("Reference is not software-sealed.");
  }
  const fs::path path = ReferenceKeyPath(reference);
  if (!RegularFileExists(path)) throw InvalidStateError("Sealed private key file is missing.");
  // The blob is read on every call, even when the key is cached, so a key that was replaced on
  // disk is noticed.
  std::vector<std::uint8_t> blob = KeyFileWriter::ReadAll(path);
  const SecretBytes& wrapping_key = WrappingKey();
  auto opened = opened_keys_.find(path.string());
  if (opened != opened_keys_.end()) {
    // The same sealed bytes under the same wrapping key hold the same key.
    if (opened->second.sealed_blob == blob) return SoftwareRsaSigner::ForKey(opened->second.key);
    // Different bytes at the same path, for example after PromoteStagedKey replaced the file: the
    // stale entry is dropped and the key is reopened below.
    opened_keys_.erase(opened);
  }
  SoftwareRsaSigner::SharedKey key;
  {
    const SecretBytes plaintext = SoftwareSealedKeyCrypto::Unseal(blob, wrapping_key.span());
    key = SoftwareRsaSigner::OpenPkcs8Der(plaintext.span());
  }
  // Makes room before inserting, so the cache never holds more than kMaxOpenedKeys keys; the entry
  // removed is whichever comes first in opened_keys_.
  if (opened_keys_.size() >= kMaxOpenedKeys) opened_keys_.erase(opened_keys_.begin());
  // The cache keeps its own reference to the key next to the sealed bytes, and the new signer
  // shares the same key.
  opened_keys_.emplace(path.string(), OpenedKey{std::move(blob), key});
  return SoftwareRsaSigner::ForKey(std::move(key));
}

AgentPrivateKeyReference SoftwareSealedKeyStore::ImportServerGeneratedPrivateKey(std::string_view object_label,
                                                                                 std::string_view private_key_pem) {
  // Both inputs are checked before any label check, sealing or write.
  if (Shared::Base::IsBlank(object_label)) throw ArgumentError("Object label is required.");
  if (Shared::Base::IsBlank(private_key_pem)) throw ArgumentError("Private key PEM is required.");
  ReservedKeyLabels::EnsureCertificateLabel(object_label);
  WrappingKey();
  // PKCS#1 and SEC1 keys are re-encoded as PKCS#8, the form every reader of a
  // sealed blob expects.
  const SecretBytes der = Shared::Keys::PemBytes::ToPkcs8Der(private_key_pem);
  // Imported keys go straight to their final path, with no staging step.
  SealAndWrite(KeyPath(object_label, false), der);
  return *SealedReference(object_label, "rsa_2048", false);
}

void SoftwareSealedKeyStore::DestroyPrivateKeyByLabel(std::string_view object_label) {
  ReservedKeyLabels::EnsureCertificateLabel(object_label);
  // The cached opened key is dropped as well as both files, so the store no longer holds this key
  // in memory.
  opened_keys_.erase(KeyPath(object_label, false).string());
  RemoveIfPresent(KeyPath(object_label, false));
  RemoveIfPresent(StagedKeyPath(object_label, false));
}

void SoftwareSealedKeyStore::PromoteStagedKey(const AgentPrivateKeyReference& reference) {
  if (reference.Storage != AgentKeyCustodyKind::SoftwareSealed) {
    throw InvalidStateError("Reference is not software-sealed.");
  }
  // Only the staged file is required; the final file may or may not exist yet.
  const fs::path staged = StagedKeyPath(reference.ObjectLabel, reference.IsIdentityKey);
  if (!RegularFileExists(staged)) {
    throw InvalidStateError("No new key is waiting under the label '" + reference.ObjectLabel + "'.");
  }
  // The staged file replaces the final one. A cached key for that path is not erased here, but
  // CreateRsaSigner sees the changed bytes and reopens it.
  KeyFileWriter::Replace(staged, ReferenceKeyPath(reference));
}

void SoftwareSealedKeyStore::DiscardStagedKey(const AgentPrivateKeyReference& reference) {
  // Unlike PromoteStagedKey, a reference of another custody kind is ignored rather than rejected,
  // and a missing staged file is not an error.
  if (reference.Storage != AgentKeyCustodyKind::SoftwareSealed) return;
  RemoveIfPresent(StagedKeyPath(reference.ObjectLabel, reference.IsIdentityKey));
}

void SoftwareSealedKeyStore::DiscardRotationKey(const AgentPrivateKeyReference& reference) {
  // Only rotation labels are accepted. A rotation key has no staged copy, so only its in-place
  // file and its cached key are removed.
  ReservedKeyLabels::EnsureRotationLabel(reference.ObjectLabel);
  opened_keys_.erase(KeyPath(reference.ObjectLabel, false).string());
  RemoveIfPresent(KeyPath(reference.ObjectLabel, false));
}

}  // namespace Varnel::Agent::Keys

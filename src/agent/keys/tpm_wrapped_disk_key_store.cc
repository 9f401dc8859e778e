/*
 * Keeps each agent private key on disk as an encrypted blob plus a JSON sidecar that holds the
 * blob's data key wrapped by the TPM sealing service. Write paths (enrollment, client-supplied and
 * imported keys) pass through WriteSealedMaterial, which makes a fresh data key, seals the PKCS#8
 * key with it and writes the sidecar to a pending file, then the blob, then renames the sidecar
 * into place. ResolveMaterialPaths is the single rule that maps a label to its pair, and Staged
 * derives the ".staged" pair that generated keys wait in until PromoteStagedKey moves them over
 * the live pair. CreateRsaSigner reverses the process and finishes a pair whose sidecar was left
 * pending by an interrupted write.
 */
#include "agent/keys/tpm_wrapped_disk_key_store.h"

#include <openssl/rand.h>

#include <system_error>

#include "agent/keys/client_supplied_key_generation.h"
#include "agent/keys/key_store_files.h"
#include "agent/keys/software_rsa_signer.h"
#include "shared/base/ascii_text.h"
#include "shared/configuration/agent_identity_path_resolver.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/base64.h"
#include "shared/keys/key_file_writer.h"
#include "shared/keys/pem_bytes.h"
#include "shared/keys/reserved_key_labels.h"
#include "shared/keys/software_sealed_key_crypto.h"
#include "shared/keys/tpm_wrapped_disk_sidecar.h"

namespace Varnel::Agent::Keys {
namespace {

namespace fs = std::filesystem;
using Shared::Configuration::AgentIdentityPathResolver;
using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::InvalidStateError;
using Shared::Diagnostics::IoError;
using Shared::Keys::AgentKeyCustodyKind;
using Shared::Keys::AgentKeyGenerationResult;
using Shared::Keys::AgentPrivateKeyReference;
using Shared::Keys::KeyFileWriter;
using Shared::Keys::ReservedKeyLabels;
using Shared::Keys::SecretBytes;
using Shared::Keys::SoftwareSealedKeyCrypto;
using Shared::Keys::TpmWrappedDiskSidecar;


// The suffix is appended to the final name rather than treated as an extension:
// "privkey.tpmwrap.json" becomes "privkey.tpmwrap.json.pending".
fs::path WithSuffix(fs::path path, std::string_view suffix) {
  path += std::string(suffix);
  return path;
}

// The pending sidecar always sits beside the sidecar it will replace, which lets a reader find it
// from the live path alone.
fs::path Pending(const fs::path& sidecar) { return WithSuffix(sidecar, TpmWrappedDiskKeyStore::kPendingSuffix); }

using KeyStoreFiles::IsIdentityKey;
using KeyStoreFiles::RegularFileExists;
using KeyStoreFiles::RemoveIfPresent;

// Every reference this store returns carries the TpmWrappedDisk custody kind, which
// CreateRsaSigner and PromoteStagedKey check before using it.
std::shared_ptr<const AgentPrivateKeyReference> WrappedReference(std::string_view label, std::string algorithm,
                                                                 bool is_identity_key) {
  return KeyStoreFiles::MakeReference(AgentKeyCustodyKind::TpmWrappedDisk, label, std::move(algorithm),
                                      is_identity_key);
}

// The data key is drawn from OpenSSL's random generator, so each write seals under a new key,
// including a rewrite of the same label.
SecretBytes NewDataKey() {
  std::vector<std::uint8_t> bytes(Tpm::TpmSealingService::kDekSize);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The buffer is handed to a SecretBytes before throwing, so a partly filled key goes through
    // the same holder as a returned one.
    SecretBytes wipe = SecretBytes::Adopt(std::move(bytes));
    throw Shared::Diagnostics::InvalidStateError("The random source gave no data key.");
  }
  return SecretBytes::Adopt(std::move(bytes));
}

}  // namespace

TpmWrappedDiskKeyStore::TpmWrappedDiskKeyStore(const Shared::Configuration::ClientConfig& config,
                                               std::unique_ptr<Tpm::TpmSealingService> sealing)
    : config_(config), sealing_(std::move(sealing)) {
  // A null sealing service is refused at construction, so later methods can call sealing_ without
  // checking.
  if (!sealing_) throw ArgumentError("sealing");
}

TpmWrappedDiskKeyStore::~TpmWrappedDiskKeyStore() = default;

TpmWrappedDiskKeyStore::MaterialPaths TpmWrappedDiskKeyStore::ResolveMaterialPaths(
    const Shared::Configuration::ClientConfig& config, std::string_view object_label, bool is_identity_key) {
  // The identity key lives in the identity directory under fixed names; any other label gets its
  // own subdirectory of the certificate storage path.
  if (IsIdentityKey(object_label, is_identity_key)) {
    const fs::path identity(AgentIdentityPathResolver::ResolveIdentityPath(config));
    return {identity / kIdentityBlobName, identity / kIdentitySidecarName};
  }
  const fs::path directory = fs::path(AgentIdentityPathResolver::ResolveCertificateStoragePath(config)) /
                             Shared::Configuration::AgentIdentityLayout::SanitizeLabel(object_label);
  return {directory / kBlobName, directory / kSidecarName};
}

// Both names get ".staged", so a staged pair never collides with the live pair in the same
// directory.
TpmWrappedDiskKeyStore::MaterialPaths TpmWrappedDiskKeyStore::Staged(const MaterialPaths& paths) {
  return {WithSuffix(paths.Blob, kStagingSuffix), WithSuffix(paths.Sidecar, kStagingSuffix)};
}

void TpmWrappedDiskKeyStore::ReplacePair(const MaterialPaths& from, const MaterialPaths& to) {
  // The new sidecar waits beside the old one until the new blob is in
  // place; a reader finishes a pair interrupted between the two renames.
  const bool has_sidecar = RegularFileExists(from.Sidecar);
  // Step one moves the new sidecar next to the live one under the pending name, leaving the live
  // sidecar valid for the old blob.
  if (has_sidecar) KeyFileWriter::Replace(from.Sidecar, Pending(to.Sidecar));
  // Once the blob is replaced, the live sidecar is stale until the next step; CreateRsaSigner
  // handles a stop at exactly this point.
  if (RegularFileExists(from.Blob)) KeyFileWriter::Replace(from.Blob, to.Blob);
  // If there is no source sidecar, steps one and three are skipped and only the blob moves.
  if (has_sidecar) KeyFileWriter::Replace(Pending(to.Sidecar), to.Sidecar);
}

void TpmWrappedDiskKeyStore::WriteSealedMaterial(const MaterialPaths& paths, std::string_view object_label,
                                                 const SecretBytes& pkcs8_der, bool is_identity_key) {
  TpmWrappedDiskSidecar sidecar;
  std::vector<std::uint8_t> blob;
  {
    const SecretBytes dek = NewDataKey();
    // The TPM wraps only the small data key; the key material itself is encrypted in software with
    // that data key.
    const std::vector<std::uint8_t> sealed_dek = sealing_->SealDek(dek.span());
    blob = SoftwareSealedKeyCrypto::Seal(pkcs8_der.span(), dek.span());
    sidecar.ObjectLabel = std::string(object_label);
    sidecar.WrappedDekBase64 = Shared::Keys::Base64::Encode(sealed_dek);
    sidecar.IsIdentityKey = is_identity_key;
  }
  KeyFileWriter::CreatePrivateDirectories(paths.Blob.parent_path());
  // The sidecar goes to the pending name first, so a crash before the blob is written leaves the
  // live pair untouched.
  TpmWrappedDiskSidecar::Write(Pending(paths.Sidecar).string(), sidecar);
  KeyFileWriter::WriteAtomically(paths.Blob, std::span<const std::uint8_t>(blob));
  // This last rename makes the new sidecar live, after the blob it unlocks is already in place.
  KeyFileWriter::Replace(Pending(paths.Sidecar), paths.Sidecar);
}

AgentKeyGenerationResult TpmWrappedDiskKeyStore::GenerateAndSeal(std::string_view subject_dn,
                                                                 std::string_view object_label, bool is_identity_key) {
  // The identity label and rotation labels skip the certificate-label check, which would otherwise
  // refuse them.
  if (!IsIdentityKey(object_label, is_identity_key) && !ReservedKeyLabels::IsRotationLabel(object_label)) {
    ReservedKeyLabels::EnsureCertificateLabel(object_label);
  }
  CsrAndPkcs8 generated = ClientSuppliedKeyGeneration::GenerateRsa2048ForSubjectText(subject_dn);
  // Enrollment keys are always written staged; nothing replaces the live identity key until
  // PromoteStagedKey.
  WriteSealedMaterial(Staged(ResolveMaterialPaths(config_, object_label, is_identity_key)), object_label,
                      generated.Pkcs8Der, is_identity_key);
  // The plaintext PKCS#8 bytes are cleared as soon as they are sealed, before the CSR is returned.
  generated.Pkcs8Der.Clear();
  return AgentKeyGenerationResult(std::move(generated.CsrPem), std::nullopt,
                                  WrappedReference(object_label, "rsa_2048", is_identity_key));
}

AgentKeyGenerationResult TpmWrappedDiskKeyStore::GenerateEnrollmentKey(std::string_view subject_dn,
                                                                       std::string_view /*key_output_path*/) {
  // The output path argument is ignored; the location comes only from ResolveMaterialPaths.
  return GenerateAndSeal(subject_dn, ReservedKeyLabels::kIdentityLabel, true);
}

AgentKeyGenerationResult TpmWrappedDiskKeyStore::GenerateClientSuppliedKey(
    std::string_view object_label, std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
    Shared::Keys::CertificateKeyAlgorithmKind algorithm, const Shared::Certificate::ClientCsrSubjectOptions& subject) {
  const bool rotation = ReservedKeyLabels::IsRotationLabel(object_label);
  if (!rotation) ReservedKeyLabels::EnsureCertificateLabel(object_label);
  CsrAndPkcs8 generated =
      ClientSuppliedKeyGeneration::GenerateCsrAndPkcs8(primary_dns_name, dns_names, algorithm, subject);
  // A rotation label is itself a fresh name that replaces nothing: its key
  // is written in place.
  const MaterialPaths paths = ResolveMaterialPaths(config_, object_label, false);
  // For example, a rotation label writes straight to privkey.tpmwrap.*, while an ordinary
  // certificate label writes privkey.tpmwrap.*.staged.
  WriteSealedMaterial(rotation ? paths : Staged(paths), object_label, generated.Pkcs8Der, false);
  generated.Pkcs8Der.Clear();
  return AgentKeyGenerationResult(
      std::move(generated.CsrPem), std::nullopt,
      WrappedReference(object_label, ClientSuppliedKeyGeneration::ToReferenceAlgorithm(algorithm), false));
}

SecretBytes TpmWrappedDiskKeyStore::UnsealDataKey(const fs::path& sidecar_path) {
  TpmWrappedDiskSidecar sidecar;
  std::string error;
  // A sidecar that cannot be read or parsed is reported as missing metadata; the test shows a
  // version 2 sidecar taking this path.
  if (!TpmWrappedDiskSidecar::TryRead(sidecar_path.string(), sidecar, error)) {
    throw InvalidStateError(std::string(kMetadataMissing));
  }
  const std::optional<SecretBytes> wrapped = Shared::Keys::Base64::Decode(sidecar.WrappedDekBase64);
  // Base64 that does not decode gets the same message, so callers see one error for any unusable
  // sidecar.
  if (!wrapped) throw InvalidStateError(std::string(kMetadataMissing));
  return sealing_->UnsealDek(wrapped->span());
}

std::unique_ptr<IAgentRsaSigner> TpmWrappedDiskKeyStore::CreateRsaSigner(const AgentPrivateKeyReference& reference) {
  if (reference.Storage != AgentKeyCustodyKind::TpmWrappedDisk) {
    throw InvalidStateError("Reference is not TPM-wrapped disk.");
  }
  const std::string label =
      Shared::Base::IsBlank(reference.ObjectLabel) ? std::string(ReservedKeyLabels::kIdentityLabel) : reference.ObjectLabel;
  const MaterialPaths paths = ResolveMaterialPaths(config_, label, reference.IsIdentityKey);
  // A pending sidecar alone still counts as metadata, because an interrupted write may have left
  // only that file.
  const bool interrupted = RegularFileExists(Pending(paths.Sidecar));
  if (!RegularFileExists(paths.Sidecar) && !interrupted) throw InvalidStateError(std::string(kMetadataMissing));
  if (!RegularFileExists(paths.Blob)) throw IoError("TPM-wrapped key file not found: " + paths.Blob.string());
  const std::vector<std::uint8_t> blob = KeyFileWriter::ReadAll(paths.Blob);
  // Each attempt unseals a data key from the given sidecar and decrypts the same blob with it; a
  // wrong key fails in Unseal or while parsing the key.
  auto open = [&](const fs::path& sidecar_path) {
    const SecretBytes dek = UnsealDataKey(sidecar_path);
    const SecretBytes plaintext = SoftwareSealedKeyCrypto::Unseal(blob, dek.span());
    return SoftwareRsaSigner::OpenPkcs8Der(plaintext.span());
  };
  if (!interrupted) return SoftwareRsaSigner::ForKey(open(paths.Sidecar));
  // A write stopped between the blob's rename and the sidecar's: the blob
  // opens under either the old sidecar (blob not yet replaced) or the new
  // one, which then takes its place.
  try {
    if (RegularFileExists(paths.Sidecar)) return SoftwareRsaSigner::ForKey(open(paths.Sidecar));
  } catch (const Shared::Diagnostics::Error&) {
  }
  // If this also fails the error reaches the caller and the files are left as they are.
  SoftwareRsaSigner::SharedKey key = open(Pending(paths.Sidecar));
  // The pending sidecar opened the blob, so it is renamed into place and the next read goes
  // straight through the live path.
  KeyFileWriter::Replace(Pending(paths.Sidecar), paths.Sidecar);
  return SoftwareRsaSigner::ForKey(std::move(key));
}

AgentPrivateKeyReference TpmWrappedDiskKeyStore::ImportServerGeneratedPrivateKey(std::string_view object_label,
                                                                                 std::string_view private_key_pem) {
  // Both arguments are checked for blank values before the label rules, so an empty label gets
  // "Object label is required.".
  if (Shared::Base::IsBlank(object_label)) throw ArgumentError("Object label is required.");
  if (Shared::Base::IsBlank(private_key_pem)) throw ArgumentError("Private key PEM is required.");
  ReservedKeyLabels::EnsureCertificateLabel(object_label);
  const SecretBytes der = Shared::Keys::PemBytes::ToPkcs8Der(private_key_pem);
  // Imports are written to the live paths, not staged, so they replace the existing pair
  // immediately.
  WriteSealedMaterial(ResolveMaterialPaths(config_, object_label, false), object_label, der, false);
  // The reference always says "rsa_2048", whatever the PEM key type is.
  return *WrappedReference(object_label, "rsa_2048", false);
}

void TpmWrappedDiskKeyStore::DestroyPrivateKeyByLabel(std::string_view object_label) {
  // The certificate-label check refuses the identity label (the test expects ArgumentError), so
  // this method never deletes the identity key.
  ReservedKeyLabels::EnsureCertificateLabel(object_label);
  const MaterialPaths paths = ResolveMaterialPaths(config_, object_label, false);
  // The live pair and the staged pair are both removed, along with each pending sidecar, so
  // nothing left behind can be promoted or finished later.
  for (const MaterialPaths& pair : {paths, Staged(paths)}) {
    RemoveIfPresent(pair.Blob);
    RemoveIfPresent(pair.Sidecar);
    RemoveIfPresent(Pending(pair.Sidecar));
  }
}

void TpmWrappedDiskKeyStore::PromoteStagedKey(const AgentPrivateKeyReference& reference) {
  if (reference.Storage != AgentKeyCustodyKind::TpmWrappedDisk) {
    throw InvalidStateError("Reference is not TPM-wrapped disk.");
  }
  const MaterialPaths paths = ResolveMaterialPaths(config_, reference.ObjectLabel, reference.IsIdentityKey);
  const MaterialPaths staged = Staged(paths);
  // Both staged files must exist, so a half-written staged pair is never promoted over a working
  // key.
  if (!RegularFileExists(staged.Blob) || !RegularFileExists(staged.Sidecar)) {
    throw InvalidStateError("No new key is waiting under the label '" + reference.ObjectLabel + "'.");
  }
  ReplacePair(staged, paths);
}

void TpmWrappedDiskKeyStore::DiscardStagedKey(const AgentPrivateKeyReference& reference) {
  // A reference with another custody kind is ignored rather than refused, unlike promotion.
  if (reference.Storage != AgentKeyCustodyKind::TpmWrappedDisk) return;
  const MaterialPaths staged = Staged(ResolveMaterialPaths(config_, reference.ObjectLabel, reference.IsIdentityKey));
  RemoveIfPresent(staged.Blob);
  RemoveIfPresent(staged.Sidecar);
  RemoveIfPresent(Pending(staged.Sidecar));
}

void TpmWrappedDiskKeyStore::DiscardRotationKey(const AgentPrivateKeyReference& reference) {
  // Only rotation labels are accepted, and rotation keys are written without staging, so the live
  // pair is what gets removed.
  ReservedKeyLabels::EnsureRotationLabel(reference.ObjectLabel);
  const MaterialPaths paths = ResolveMaterialPaths(config_, reference.ObjectLabel, false);
  RemoveIfPresent(paths.Blob);
  RemoveIfPresent(paths.Sidecar);
  RemoveIfPresent(Pending(paths.Sidecar));
  // Removing the directory fails harmlessly while other files remain in it; the error code absorbs
  // that instead of throwing.
  std::error_code ignored;
  fs::remove(paths.Blob.parent_path(), ignored);  // the label's own directory, only when empty
}

}  // namespace Varnel::Agent::Keys

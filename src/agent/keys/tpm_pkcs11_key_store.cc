#include "agent/keys/tpm_pkcs11_key_store.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/keys/pkcs11_rsa.h"
#include "agent/keys/signer_csr_builder.h"
#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "shared/certificate/client_csr_subject_dn_builder.h"
#include "shared/certificate/tls_csr_generator.h"
#include "shared/crypto/crypto_error.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/agent_key_custody_resolver.h"
#include "shared/keys/agent_private_key_reference_file.h"
#include "shared/base/ascii_text.h"
#include "shared/keys/reserved_key_labels.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::InvalidStateError;
using Shared::Diagnostics::NotSupportedError;
using Shared::Keys::AgentKeyGenerationResult;
using Shared::Keys::AgentPrivateKeyReference;
using Shared::Keys::CertificateKeyAlgorithmKind;
using Shared::Keys::ReservedKeyLabels;
using Tpm::TpmPkcs11AccessGate;

constexpr std::string_view kNotAnRsaKey =
    "The private key PEM is not an unencrypted RSA private key; an encrypted key is not accepted.";

std::string StagingLabel(std::string_view label) { return std::string(label) + std::string(TpmPkcs11KeyStore::kStagingSuffix); }

// The size of the RSA key of a PEM text. A text that is not an unencrypted
// RSA private key is refused before the token is touched (no passphrase is
// ever asked for).
int PemKeyBits(std::string_view pem) {
  Shared::Crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Shared::Crypto::EvpPkeyPtr key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, Shared::Crypto::RefusePemPassphrase, nullptr) : nullptr);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    throw Shared::Crypto::CryptographicError(std::string(kNotAnRsaKey));
  }
  return EVP_PKEY_get_bits(key.get());
}

constexpr char kNoMemoryFileSentence[] =
    "The private key was not imported into the TPM: this host offers no memory-backed file (memfd or a tmpfs "
    "/dev/shm) to hand it to tpm2_ptool, and a private key is never written to disk.";

bool IsMemoryFileSystem(const char* path) {
  struct statfs info {};
  return ::statfs(path, &info) == 0 &&
         (static_cast<unsigned long>(info.f_type) == TMPFS_MAGIC || static_cast<unsigned long>(info.f_type) == RAMFS_MAGIC);
}

bool WriteAll(int fd, std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// The PEM of a key for tpm2_ptool import, never in a file on disk. The tool
// opens the path it is given twice (itself, then through tpm2_import, a
// child that inherits no descriptor), so a pipe does not do: the key is an
// anonymous memory file (memfd, 0600, its size sealed) that the tool reads
// through /proc/<this process>/fd/<n>. Where memfd is missing, a 0600 file
// in a 0700 directory of its own in /dev/shm when that is a memory file
// system; neither: an invalid-state error with the operator's reason. The
// key is overwritten and the file released when this goes.
class ToolKeyFile {
 public:
  explicit ToolKeyFile(std::string_view pem) : size_(pem.size()) {
    fd_ = ::memfd_create("varnel-import", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd_ >= 0) {
      path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd_);
      const bool sealed = ::fchmod(fd_, 0600) == 0 && WriteAll(fd_, pem) &&
                          ::fcntl(fd_, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0;
      if (!sealed) Fail();
      return;
    }
    if (!IsMemoryFileSystem("/dev/shm")) throw InvalidStateError(kNoMemoryFileSentence);
    std::string pattern = "/dev/shm/varnel-import-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) Fail();
    directory_ = pattern;
    path_ = (directory_ / "key.pem").string();
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0 || !WriteAll(fd_, pem)) Fail();
  }
  ~ToolKeyFile() { Release(); }
  ToolKeyFile(const ToolKeyFile&) = delete;
  ToolKeyFile& operator=(const ToolKeyFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  [[noreturn]] void Fail() {
    Release();
    throw Shared::Diagnostics::IoError("Could not write the key for the TPM import.");
  }
  void Release() noexcept {
    if (fd_ >= 0) {
      const std::vector<char> zeros(size_, '\0');
      if (::pwrite(fd_, zeros.data(), zeros.size(), 0) < 0) {
        // Released below all the same.
      }
      ::close(fd_);
      fd_ = -1;
    }
    if (!directory_.empty()) {
      std::error_code error;
      std::filesystem::remove_all(directory_, error);
    }
  }

  int fd_ = -1;
  std::filesystem::path directory_;
  std::string path_;
  std::size_t size_ = 0;
};

}  // namespace

TpmPkcs11KeyStore::TpmPkcs11KeyStore(const Shared::Configuration::ClientConfig& config,
                                     std::shared_ptr<Tpm::IPkcs11Library> library,
                                     std::shared_ptr<const Tpm::TpmPkcs11Availability> availability)
    : config_(config), library_(std::move(library)), availability_(std::move(availability)) {
  if (!library_) throw ArgumentError("library");
  token_label_ = Shared::Keys::AgentKeyCustodyResolver::ResolveTpmTokenLabel(config_);
  TpmPkcs11AccessGate::Run([this] {
    try {
      library_->Initialize();
      session_ = library_->OpenSession();
      if (IsModule()) library_->LoginUser(session_);
    } catch (const Tpm::Pkcs11Exception& failure) {
      throw InvalidStateError(Tpm::TpmPkcs11Availability::DescribePkcs11Failure(failure));
    }
  });
}

TpmPkcs11KeyStore::~TpmPkcs11KeyStore() {
  // A finalised module took the session with it.
  try {
    TpmPkcs11AccessGate::Run([this] {
      if (session_ != 0 && IsModule() && !IsModuleFinalized()) library_->CloseSession(session_);
    });
  } catch (const std::exception&) {
  }
}

bool TpmPkcs11KeyStore::IsModule() const { return dynamic_cast<Tpm::Pkcs11NativeLibrary*>(library_.get()) != nullptr; }

bool TpmPkcs11KeyStore::IsModuleFinalized() const {
  const auto* native = dynamic_cast<const Tpm::Pkcs11NativeLibrary*>(library_.get());
  return native != nullptr && !native->IsInitialized();
}

AgentPrivateKeyReference TpmPkcs11KeyStore::BuildReference(std::string_view object_label, int key_bits,
                                                           Tpm::Pkcs11Handle private_key,
                                                           Tpm::Pkcs11Handle public_key) const {
  AgentPrivateKeyReference reference;
  reference.Version = 1;
  reference.Storage = Shared::Keys::AgentKeyCustodyKind::Tpm;
  reference.TokenLabel = token_label_;
  reference.ObjectLabel = std::string(object_label);
  reference.Algorithm = key_bits == 4096 ? "rsa_4096" : "rsa_2048";
  reference.IsIdentityKey = false;
  reference.Pkcs11Uri = "pkcs11:token=" + token_label_ + ";object=" + std::string(object_label) +
                        ";type=private;handle=" + std::to_string(private_key) + ";public=" + std::to_string(public_key);
  return reference;
}

void TpmPkcs11KeyStore::ReopenSession() {
  if (session_ != 0) {
    try {
      if (!IsModuleFinalized()) library_->CloseSession(session_);
    } catch (const std::exception&) {
    }
    session_ = 0;
  }
  if (IsModuleFinalized()) library_->Initialize();
  try {
    session_ = library_->OpenSession();
  } catch (const Tpm::Pkcs11Exception& failure) {
    if (failure.ReturnCode() != Tpm::kCkrCryptokiNotInitialized) throw;
    // Another user finalised the module for the whole process.
    if (auto* native = dynamic_cast<Tpm::Pkcs11NativeLibrary*>(library_.get())) {
      native->Reinitialize();
    } else {
      library_->Initialize();
    }
    session_ = library_->OpenSession();
  }
  if (IsModule()) library_->LoginUser(session_);
}

TpmPkcs11KeyStore::KeyPair TpmPkcs11KeyStore::TryResolveExistingKeyPair(std::string_view label) {
  KeyPair pair;
  try {
    pair.Private = library_->FindPrivateKeyByLabel(session_, label);
  } catch (const Tpm::Pkcs11Exception& failure) {
    if (Tpm::IsStaleHandle(failure.ReturnCode())) throw;  // not an answer about the label
    return {};
  } catch (const std::exception&) {
    return {};
  }
  try {
    pair.Public = library_->FindPublicKeyByLabel(session_, label);
  } catch (const std::exception&) {
    pair.Public = pair.Private;
  }
  pair.Found = true;
  return pair;
}

void TpmPkcs11KeyStore::EnsureSessionCanCreateKey() {
  const auto memory = library_->GetTokenPrivateMemory();
  if (memory.FreeBytes.has_value() && *memory.FreeBytes == 0) {
    throw NotSupportedError("TPM storage is full. Free space before creating or importing a private key.");
  }
}

void TpmPkcs11KeyStore::RefreshSessionAfterExternalStoreUpdate() {
  if (auto* native = dynamic_cast<Tpm::Pkcs11NativeLibrary*>(library_.get())) {
    if (session_ != 0) library_->CloseSession(session_);
    native->PrepareForNativeSession();
  } else {
    library_->Initialize();
  }
  session_ = library_->OpenSession();
  if (IsModule()) library_->LoginUser(session_);
}

TpmPkcs11KeyStore::KeyPair TpmPkcs11KeyStore::CreateKeyPair(std::string_view label, int bits) {
  EnsureSessionCanCreateKey();
  if (!IsModule()) {
    const auto created = library_->GenerateRsaKeyPair(session_, label, bits);
    return {true, created.PrivateKey, created.PublicKey};
  }
  // The tool changes the token behind the module's back: sessions are
  // renewed before and after it.
  RefreshSessionAfterExternalStoreUpdate();
  if (auto existing = TryResolveExistingKeyPair(label); existing.Found) return existing;
  std::string detail;
  const bool added = availability_ != nullptr &&
                     availability_->TryAddKeyWithPtool(Tpm::TpmPkcs11Availability::ResolveStorePath(config_),
                                                       token_label_, label, bits, detail);
  RefreshSessionAfterExternalStoreUpdate();
  auto pair = TryResolveExistingKeyPair(label);
  if (pair.Found) return pair;
  if (added) {
    throw InvalidStateError(
        "TPM PKCS#11 enrollment key was created but could not be loaded. Run enroll again or varnel-agent tpm status.");
  }
  throw InvalidStateError(Tpm::TpmPkcs11Availability::MapStoreInitFailure(detail));
}

AgentKeyGenerationResult TpmPkcs11KeyStore::Finish(std::string_view subject_dn,
                                                   const std::vector<std::string>& dns_names,
                                                   std::string_view reference_label, const KeyPair& pair, int bits) {
  try {
    auto reference = std::make_shared<const AgentPrivateKeyReference>(
        BuildReference(reference_label, bits, pair.Private, pair.Public));
    const Pkcs11Rsa signer(library_, session_, pair.Private, pair.Public, bits);
    return AgentKeyGenerationResult(SignerCsrBuilder::BuildCsrPem(subject_dn, dns_names, signer), std::nullopt,
                                    std::move(reference));
  } catch (const Tpm::Pkcs11Exception& failure) {
    throw InvalidStateError(Tpm::TpmPkcs11Availability::DescribePkcs11Failure(failure));
  }
}

AgentKeyGenerationResult TpmPkcs11KeyStore::GenerateEnrollmentKey(std::string_view subject_dn,
                                                                  std::string_view key_output_path) {
  std::string label(ReservedKeyLabels::kIdentityLabel);
  AgentPrivateKeyReference existing;
  std::string error;
  const std::string path = Shared::Keys::AgentPrivateKeyReferencePath::Normalize(key_output_path);
  if (Shared::Keys::AgentPrivateKeyReferenceFile::TryRead(path, existing, error) &&
      existing.Storage == Shared::Keys::AgentKeyCustodyKind::Tpm && !Shared::Base::IsBlank(existing.ObjectLabel)) {
    label = std::string(Shared::Base::Trim(existing.ObjectLabel));
  }
  return WithLiveSession([&] {
    KeyPair pair = TryResolveExistingKeyPair(label);  // the identity key of an earlier attempt is reused
    if (!pair.Found) pair = CreateKeyPair(label, 2048);
    return Finish(subject_dn, {"varnel-agent"}, label, pair, 2048);
  });
}

AgentKeyGenerationResult TpmPkcs11KeyStore::GenerateClientSuppliedKey(
    std::string_view object_label, std::string_view primary_dns_name, const std::vector<std::string>& dns_names,
    CertificateKeyAlgorithmKind algorithm, const Shared::Certificate::ClientCsrSubjectOptions& subject) {
  if (Shared::Base::IsBlank(object_label)) throw ArgumentError("Object label is required.");
  const bool rotation = ReservedKeyLabels::IsRotationLabel(object_label);
  if (!rotation) ReservedKeyLabels::EnsureCertificateLabel(object_label);
  if (algorithm == CertificateKeyAlgorithmKind::Either) algorithm = CertificateKeyAlgorithmKind::RSA2048;
  if (algorithm != CertificateKeyAlgorithmKind::RSA2048 && algorithm != CertificateKeyAlgorithmKind::RSA4096) {
    throw NotSupportedError("TPM key storage supports RSA-2048 and RSA-4096 only in this release.");
  }
  const int bits = algorithm == CertificateKeyAlgorithmKind::RSA4096 ? 4096 : 2048;
  const std::string subject_dn = Shared::Certificate::ClientCsrSubjectDnBuilder::Build(subject);
  const std::vector<std::string> names = Shared::Certificate::TlsCsrGenerator::NormalizeDnsNames(primary_dns_name, dns_names);
  return WithLiveSession([&] {
    // A fresh pair for every issuance, under the staging label until the
    // certificate is deployed (a rotation label is itself temporary).
    const std::string label = rotation ? std::string(object_label) : StagingLabel(object_label);
    library_->TryDestroyPrivateKeyByLabel(session_, label);
    const KeyPair pair = CreateKeyPair(label, bits);
    return Finish(subject_dn, names, object_label, pair, bits);
  });
}

std::unique_ptr<IAgentRsaSigner> TpmPkcs11KeyStore::CreateRsaSigner(const AgentPrivateKeyReference& reference) {
  return WithLiveSession([&]() -> std::unique_ptr<IAgentRsaSigner> {
    const Tpm::Pkcs11Handle private_key = library_->FindPrivateKeyByLabel(session_, reference.ObjectLabel);
    Tpm::Pkcs11Handle public_key = private_key;
    try {
      public_key = library_->FindPublicKeyByLabel(session_, reference.ObjectLabel);
    } catch (const std::exception&) {
    }
    const int bits = reference.Algorithm.find("4096") != std::string::npos ? 4096 : 2048;
    return std::make_unique<Pkcs11Rsa>(library_, session_, private_key, public_key, bits);
  });
}

AgentPrivateKeyReference TpmPkcs11KeyStore::ImportServerGeneratedPrivateKey(std::string_view object_label,
                                                                            std::string_view private_key_pem) {
  if (Shared::Base::IsBlank(object_label)) throw ArgumentError("Object label is required.");
  if (Shared::Base::IsBlank(private_key_pem)) throw ArgumentError("Private key PEM is required.");
  ReservedKeyLabels::EnsureCertificateLabel(object_label);
  const int bits = PemKeyBits(private_key_pem) == 4096 ? 4096 : 2048;
  return WithLiveSession([&] {
    EnsureSessionCanCreateKey();
    // The new key goes in under the staging label first: a key that fails to
    // import leaves the previous one under the label in place.
    const std::string staged = StagingLabel(object_label);
    library_->TryDestroyPrivateKeyByLabel(session_, staged);
    if (IsModule()) {
      ImportWithTool(staged, private_key_pem);
    } else {
      library_->ImportRsaPrivateKeyPem(session_, staged, private_key_pem);
    }
    ReplaceWithStaged(object_label);
    const KeyPair pair = TryResolveExistingKeyPair(object_label);
    if (!pair.Found) throw InvalidStateError("The imported TPM key '" + std::string(object_label) + "' was not found.");
    return BuildReference(object_label, bits, pair.Private, pair.Public);
  });
}

// tpm2-pkcs11 creates no private-key objects through C_CreateObject: its
// tool wraps the key under the token's primary key. The tool changes the
// token behind the module, so the session is renewed around it.
void TpmPkcs11KeyStore::ImportWithTool(std::string_view label, std::string_view private_key_pem) {
  const std::string store_path = Tpm::TpmPkcs11Availability::ResolveStorePath(config_);
  const ToolKeyFile key_file(private_key_pem);
  RefreshSessionAfterExternalStoreUpdate();
  std::string detail;
  const bool imported =
      availability_ != nullptr &&
      availability_->TryImportKeyWithPtool(store_path, token_label_, label, key_file.Path(), detail);
  RefreshSessionAfterExternalStoreUpdate();
  if (!imported) {
    throw InvalidStateError(Tpm::TpmPkcs11Availability::MapStoreInitFailure(
        detail.empty() ? std::nullopt : std::optional<std::string_view>(detail)));
  }
}

void TpmPkcs11KeyStore::DestroyPrivateKeyByLabel(std::string_view object_label) {
  if (Shared::Base::IsBlank(object_label) || ReservedKeyLabels::IsReservedLabel(object_label)) return;
  WithLiveSession([&] {
    library_->TryDestroyPrivateKeyByLabel(session_, object_label);
    library_->TryDestroyPrivateKeyByLabel(session_, StagingLabel(object_label));
    library_->TryDestroyPrivateKeyByLabel(session_, std::string(object_label) + std::string(kReplacedSuffix));
  });
}

void TpmPkcs11KeyStore::PromoteStagedKey(const AgentPrivateKeyReference& reference) {
  WithLiveSession([&] {
    const std::string staged = StagingLabel(reference.ObjectLabel);
    if (TryResolveExistingKeyPair(staged).Found) {
      ReplaceWithStaged(reference.ObjectLabel);
      return;
    }
    // Keys made in place (identity, rotation) have nothing staged.
    if (!TryResolveExistingKeyPair(reference.ObjectLabel).Found) {
      throw InvalidStateError("No staged TPM key exists for '" + reference.ObjectLabel + "'.");
    }
  });
}

void TpmPkcs11KeyStore::ReplaceWithStaged(std::string_view label) {
  const std::string staged = StagingLabel(label);
  const std::string aside = std::string(label) + std::string(kReplacedSuffix);
  // A pair left aside by an interrupted replacement goes only when the label
  // holds a pair; otherwise it is still the label's previous pair.
  if (TryResolveExistingKeyPair(label).Found) library_->TryDestroyPrivateKeyByLabel(session_, aside);
  const auto restore = [&](std::string_view from, std::string_view to) noexcept {
    try {
      library_->RelabelObjects(session_, from, to);
    } catch (const std::exception&) {
      // The caller sees the first failure.
    }
  };
  try {
    library_->RelabelObjects(session_, label, aside);
  } catch (const std::exception&) {
    restore(aside, label);
    throw;
  }
  try {
    library_->RelabelObjects(session_, staged, label);
  } catch (const std::exception&) {
    restore(label, staged);
    restore(aside, label);
    throw;
  }
  library_->TryDestroyPrivateKeyByLabel(session_, aside);
}

void TpmPkcs11KeyStore::DiscardStagedKey(const AgentPrivateKeyReference& reference) {
  WithLiveSession(
      [&] { library_->TryDestroyPrivateKeyByLabel(session_, StagingLabel(reference.ObjectLabel)); });
}

void TpmPkcs11KeyStore::DiscardRotationKey(const AgentPrivateKeyReference& reference) {
  ReservedKeyLabels::EnsureRotationLabel(reference.ObjectLabel);
  WithLiveSession([&] { library_->TryDestroyPrivateKeyByLabel(session_, reference.ObjectLabel); });
}

}  // namespace Varnel::Agent::Keys

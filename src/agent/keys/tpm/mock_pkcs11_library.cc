/*
 * Implements the in-memory token as a handle-keyed map of immutable entries. Each key pair is one
 * OpenSSL key stored twice: a private entry and a public entry under the same label. The creating
 * calls check free memory, build the key outside the lock, then check again before AddKeyPair
 * charges the cost; destroying refunds memory per entry. Lookups copy the shared entry out under
 * the mutex, so signing and OAEP run on the key without holding the lock. Relabelling swaps in new
 * entries instead of editing stored ones.
 */
#include "agent/keys/tpm/mock_pkcs11_library.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>

#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/rsa_oaep_impl.h"
#include "shared/crypto/crypto_error.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Tpm {
namespace {

using Shared::Crypto::ThrowCryptographicError;
using Shared::Diagnostics::InvalidStateError;
using Shared::Diagnostics::NotSupportedError;
using Shared::Keys::SecretBytes;

// Message of every NotSupportedError raised when free private memory is zero; the tests compare it
// word for word.
constexpr char kStorageFull[] = "TPM storage is full.";
// ThrowPkcs11NotFoundForDekWrapOnFirstLookup affects only public-key lookups of exactly this
// label.
constexpr char kDekWrapLabel[] = "varnel-dek-wrap";

// Returns one RSA parameter as unsigned big-endian bytes without leading zeros, e.g. e = 65537
// gives {1, 0, 1}; a zero value yields a single 0 byte rather than an empty vector.
std::vector<std::uint8_t> BignumParam(const EVP_PKEY* key, const char* name) {
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) ThrowCryptographicError("The RSA key has no public parameters.");
  // Takes ownership of the BIGNUM that EVP_PKEY_get_bn_param allocated, so it is freed on return.
  std::unique_ptr<BIGNUM, decltype(&BN_free)> number(raw, BN_free);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(BN_num_bytes(number.get())));
  if (!bytes.empty()) BN_bn2bin(number.get(), bytes.data());
  if (bytes.empty()) bytes.push_back(0);
  return bytes;
}

// Uses OAEP padding with SHA-256 as both the OAEP and the MGF1 hash and sets no label, so the
// label is empty. Any failed step throws, so a returned context is always fully set up.
Shared::Crypto::EvpPkeyContextPtr OaepDecryptContext(EVP_PKEY* key) {
  Shared::Crypto::EvpPkeyContextPtr context(EVP_PKEY_CTX_new(key, nullptr));
  if (!context || EVP_PKEY_decrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1) {
    ThrowCryptographicError("RSA-OAEP could not be set up.");
  }
  return context;
}

}  // namespace

// Both entries of a pair point at one RsaKey through shared_ptr, so the key lives until its last
// entry, and any caller still holding a copy, lets go.
struct MockPkcs11Library::RsaKey {
  Shared::Crypto::EvpPkeyPtr Key;
};

// Stored as shared_ptr<const KeyEntry> and never edited in place; IsPrivate tells the two halves
// of a pair apart.
struct MockPkcs11Library::KeyEntry {
  std::shared_ptr<RsaKey> Rsa;
  std::string Label;
  bool IsPrivate = false;
};

MockPkcs11Library::MockPkcs11Library() = default;
MockPkcs11Library::~MockPkcs11Library() = default;

void MockPkcs11Library::Initialize() {
  std::lock_guard lock(mutex_);
  // Repeated calls just keep the flag set; nothing else depends on how often this runs.
  _initialized = true;
}

Pkcs11Handle MockPkcs11Library::OpenSession() {
  std::lock_guard lock(mutex_);
  if (!_initialized) throw InvalidStateError("PKCS#11 library is not initialized.");
  // Every session is handle 1, and the other methods ignore their session argument.
  return 1;
}

void MockPkcs11Library::CloseSession(Pkcs11Handle /*session*/) {}
void MockPkcs11Library::LoginUser(Pkcs11Handle /*session*/) {}

// Pre-incrementing from 1 gives the first pair handles 2 (private) and 3 (public), the next pair 4
// and 5. Because the map is ordered, label searches meet older pairs first.
Pkcs11KeyPair MockPkcs11Library::AddKeyPair(std::shared_ptr<RsaKey> key, std::string_view label) {
  // Called with mutex_ held.
  const Pkcs11Handle private_handle = ++_nextHandle;
  const Pkcs11Handle public_handle = ++_nextHandle;
  _keys[private_handle] = std::make_shared<const KeyEntry>(KeyEntry{key, std::string(label), true});
  _keys[public_handle] = std::make_shared<const KeyEntry>(KeyEntry{key, std::string(label), false});
  // Charges 5000 bytes per pair, clamped at 0: from 80000 free, sixteen pairs reach exactly 0, and
  // the callers' checks refuse the seventeenth.
  _freePrivateMemoryBytes =
      _freePrivateMemoryBytes <= kKeyPairCostBytes ? 0 : _freePrivateMemoryBytes - kKeyPairCostBytes;
  // Pkcs11KeyPair declares PublicKey first, so the public handle leads the braces.
  return {public_handle, private_handle};
}

Pkcs11KeyPair MockPkcs11Library::GenerateRsaKeyPair(Pkcs11Handle /*session*/, std::string_view label,
                                                    int key_size_bits) {
  {
    std::lock_guard lock(mutex_);
    // This early check makes a full token fail before the costly key generation.
    if (_freePrivateMemoryBytes == 0) throw NotSupportedError(kStorageFull);
  }
  Shared::Crypto::EvpPkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), key_size_bits) != 1 ||
      EVP_PKEY_generate(context.get(), &raw) != 1) {
    ThrowCryptographicError("The RSA key pair could not be generated.");
  }
  auto key = std::make_shared<RsaKey>(RsaKey{Shared::Crypto::EvpPkeyPtr(raw)});
  std::lock_guard lock(mutex_);
  // The lock was released during generation, so free memory is checked again before the pair is
  // stored.
  if (_freePrivateMemoryBytes == 0) throw NotSupportedError(kStorageFull);
  return AddKeyPair(std::move(key), label);
}

Pkcs11KeyPair MockPkcs11Library::ImportRsaPrivateKeyPem(Pkcs11Handle /*session*/, std::string_view label,
                                                        std::string_view private_key_pem) {
  {
    std::lock_guard lock(mutex_);
    if (_freePrivateMemoryBytes == 0) throw NotSupportedError(kStorageFull);
  }
  Shared::Crypto::BioPtr bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
  Shared::Crypto::EvpPkeyPtr parsed(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, Shared::Crypto::RefusePemPassphrase, nullptr) : nullptr);
  // Only RSA keys are accepted; an EC key and an unparsable PEM both fail with this one message.
  if (!parsed || EVP_PKEY_get_base_id(parsed.get()) != EVP_PKEY_RSA) {
    ThrowCryptographicError("The private key PEM is not an RSA private key.");
  }
  // A key of its own, not shared with the parser's object.
  Shared::Crypto::EvpPkeyPtr copy(EVP_PKEY_dup(parsed.get()));
  parsed.reset();
  if (!copy) ThrowCryptographicError("The RSA private key could not be copied.");
  auto key = std::make_shared<RsaKey>(RsaKey{std::move(copy)});
  std::lock_guard lock(mutex_);
  // Checked again under the lock taken for storing, as in GenerateRsaKeyPair.
  if (_freePrivateMemoryBytes == 0) throw NotSupportedError(kStorageFull);
  return AddKeyPair(std::move(key), label);
}

Pkcs11Handle MockPkcs11Library::FindPrivateKeyByLabel(Pkcs11Handle /*session*/, std::string_view label) {
  std::lock_guard lock(mutex_);
  // Walks the map in handle order, so among private entries with one label the lowest handle, the
  // oldest pair, is returned.
  for (const auto& [handle, entry] : _keys) {
    if (entry->IsPrivate && entry->Label == label) return handle;
  }
  throw InvalidStateError("PKCS#11 private key '" + std::string(label) + "' was not found in the token.");
}

Pkcs11Handle MockPkcs11Library::FindPublicKeyByLabel(Pkcs11Handle /*session*/, std::string_view label) {
  std::lock_guard lock(mutex_);
  // Throws once per instance: _dekWrapPublicLookupSimulated stays set, so later lookups run
  // normally even while the switch is on. IsStaleHandle counts 0x82 as a stale handle.
  if (ThrowPkcs11NotFoundForDekWrapOnFirstLookup && !_dekWrapPublicLookupSimulated && label == kDekWrapLabel) {
    _dekWrapPublicLookupSimulated = true;
    throw Pkcs11Exception("find_objects", kCkrObjectHandleInvalid);
  }
  for (const auto& [handle, entry] : _keys) {
    if (!entry->IsPrivate && entry->Label == label) return handle;
  }
  throw InvalidStateError("PKCS#11 public key '" + std::string(label) + "' was not found in the token.");
}

// Copies the shared entry out under the lock so callers can use its key after the lock is dropped;
// an unknown handle gives nullptr.
std::shared_ptr<const MockPkcs11Library::KeyEntry> MockPkcs11Library::Entry(Pkcs11Handle handle) const {
  std::lock_guard lock(mutex_);
  const auto found = _keys.find(handle);
  return found == _keys.end() ? nullptr : found->second;
}

std::vector<std::uint8_t> MockPkcs11Library::SignRsaPkcs1(Pkcs11Handle /*session*/, Pkcs11Handle key,
                                                          std::span<const std::uint8_t> data) {
  const auto entry = Entry(key);
  if (!entry) throw InvalidStateError("PKCS#11 private key handle not found.");
  Shared::Crypto::EvpPkeyContextPtr context(EVP_PKEY_CTX_new(entry->Rsa->Key.get(), nullptr));
  std::size_t length = 0;
  // With a signature digest set, EVP_PKEY_sign treats `data` as a finished SHA-256 hash and adds
  // the DigestInfo before PKCS#1 v1.5 padding. The first call, with a null buffer, only reports
  // the maximum length.
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_sign(context.get(), nullptr, &length, data.data(), data.size()) != 1) {
    ThrowCryptographicError("The in-memory token could not sign.");
  }
  std::vector<std::uint8_t> signature(length);
  if (EVP_PKEY_sign(context.get(), signature.data(), &length, data.data(), data.size()) != 1) {
    ThrowCryptographicError("The in-memory token could not sign.");
  }
  // Trims to the length the second call actually wrote.
  signature.resize(length);
  return signature;
}

RsaPublicParameters MockPkcs11Library::ExportRsaPublicParameters(Pkcs11Handle /*session*/, Pkcs11Handle key,
                                                                 int /*key_size_bits*/) {
  const auto entry = Entry(key);
  if (!entry) throw InvalidStateError("PKCS#11 key handle not found.");
  // The key size argument is not used; both values come straight from the key, so a 1024-bit key
  // gives a 128-byte modulus and exponent {1, 0, 1}.
  return {BignumParam(entry->Rsa->Key.get(), OSSL_PKEY_PARAM_RSA_N),
          BignumParam(entry->Rsa->Key.get(), OSSL_PKEY_PARAM_RSA_E)};
}

std::vector<std::uint8_t> MockPkcs11Library::RsaOaepEncrypt(Pkcs11Handle /*session*/, Pkcs11Handle public_key,
                                                            std::span<const std::uint8_t> plaintext) {
  const auto entry = Entry(public_key);
  if (!entry) throw InvalidStateError("PKCS#11 public key handle not found.");
  // Encryption goes through RsaOaepSha256Encrypt, the same routine the native library calls after
  // rebuilding the public key.
  return RsaOaepSha256Encrypt(entry->Rsa->Key.get(), plaintext);
}

SecretBytes MockPkcs11Library::RsaOaepDecrypt(Pkcs11Handle /*session*/, Pkcs11Handle private_key,
                                              std::span<const std::uint8_t> ciphertext) {
  const auto entry = Entry(private_key);
  // A public handle is refused here, although encryption and signing accept the entry without this
  // check.
  if (!entry || !entry->IsPrivate) throw InvalidStateError("PKCS#11 private key handle not found.");
  auto context = OaepDecryptContext(entry->Rsa->Key.get());
  std::size_t length = 0;
  // The size call gives an upper bound. The second call sets `length` to the real plaintext size,
  // and the returned copy keeps only that many bytes.
  if (EVP_PKEY_decrypt(context.get(), nullptr, &length, ciphertext.data(), ciphertext.size()) != 1) {
    ThrowCryptographicError("RSA-OAEP decryption failed.");
  }
  SecretBytes plaintext(length);
  if (EVP_PKEY_decrypt(context.get(), plaintext.data(), &length, ciphertext.data(), ciphertext.size()) != 1) {
    ThrowCryptographicError("RSA-OAEP decryption failed.");
  }
  return SecretBytes(std::span<const std::uint8_t>(plaintext.data(), length));
}

void MockPkcs11Library::TryDestroyPrivateKeyByLabel(Pkcs11Handle /*session*/, std::string_view label) {
  std::lock_guard lock(mutex_);
  for (auto it = _keys.begin(); it != _keys.end();) {
    if (it->second->Label != label) {
      ++it;
      continue;
    }
    // Erases private and public entries alike, and every entry with the label, not just one pair;
    // a label with no entries changes nothing.
    it = _keys.erase(it);
    // Refunds 5000 per entry, so a destroyed pair gives back 10000 against its 5000 cost; std::min
    // keeps free memory at or below the 100000 total.
    _freePrivateMemoryBytes = std::min(_totalPrivateMemoryBytes, _freePrivateMemoryBytes + kEntryRefundBytes);
  }
}

void MockPkcs11Library::FailRelabelFrom(std::string label) {
  std::lock_guard lock(mutex_);
  // Passing an empty label turns the switch off, because RelabelObjects fails only on a non-empty
  // match.
  _failRelabelFrom = std::move(label);
}

void MockPkcs11Library::RelabelObjects(Pkcs11Handle /*session*/, std::string_view from, std::string_view to) {
  std::lock_guard lock(mutex_);
  // Throws before touching any entry, so the token stays as it was.
  if (!_failRelabelFrom.empty() && from == _failRelabelFrom) throw Pkcs11Exception("set_attribute_value", kCkrGeneralError);
  for (auto& [handle, entry] : _keys) {
    // Replaces the stored pointer with a new entry instead of editing the old one, which a caller
    // of Entry may still hold. Private and public entries are relabelled alike.
    if (entry->Label == from) entry = std::make_shared<const KeyEntry>(KeyEntry{entry->Rsa, std::string(to), entry->IsPrivate});
  }
}

TokenPrivateMemory MockPkcs11Library::GetTokenPrivateMemory() {
  std::lock_guard lock(mutex_);
  // Both amounts are always filled here, whereas the module binding leaves them unknown.
  return {_totalPrivateMemoryBytes, _freePrivateMemoryBytes};
}

std::uint64_t MockPkcs11Library::CountPrivateKeyObjects(Pkcs11Handle /*session*/) {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint64_t>(
      std::count_if(_keys.begin(), _keys.end(), [](const auto& item) { return item.second->IsPrivate; }));
}

std::vector<std::string> MockPkcs11Library::ListPrivateKeyLabels(Pkcs11Handle /*session*/) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [handle, entry] : _keys) {
      if (entry->IsPrivate) labels.push_back(entry->Label);
    }
  }
  // Sorting and dropping duplicates happen after the lock is released; two pairs under "b" list
  // "b" once.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

std::optional<SecretBytes> MockPkcs11Library::TryGetBackingRsa(Pkcs11Handle handle) const {
  const auto entry = Entry(handle);
  // Only private entries hand out key material; a public or unknown handle gives nothing.
  if (!entry || !entry->IsPrivate) return std::nullopt;
  // EVP_PKEY2PKCS8 wraps the key as PKCS#8 PrivateKeyInfo, which i2d then DER-encodes into a
  // buffer OpenSSL allocates.
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      EVP_PKEY2PKCS8(entry->Rsa->Key.get()), PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &der) : 0;
  if (length <= 0) return std::nullopt;
  SecretBytes bytes(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  // Once SecretBytes holds its copy, the DER buffer is wiped as it is freed.
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return bytes;
}

}  // namespace Varnel::Agent::Tpm

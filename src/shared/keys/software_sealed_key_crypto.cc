#include "shared/keys/software_sealed_key_crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "shared/crypto/crypto_error.h"
#include "shared/diagnostics/errors.h"
#include "shared/base/ascii_text.h"
#include "shared/base/hex_text.h"

namespace Varnel::Shared::Keys {
namespace {

using Crypto::CryptographicError;
using Crypto::ThrowCryptographicError;

constexpr std::string_view kAuthenticationFailure =
    "The sealed key could not be opened: the authentication tag does not match (wrong machine id or install "
    "secret, or a damaged file).";

struct CipherContextDeleter {
  void operator()(EVP_CIPHER_CTX* context) const noexcept { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter>;

void CheckWrappingKey(std::span<const std::uint8_t> wrapping_key) {
  if (wrapping_key.size() != SoftwareSealedKeyCrypto::kWrappingKeySize) {
    throw Diagnostics::ArgumentError("wrapping key must be 32 bytes.");
  }
}

CipherContext NewCipherContext() {
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context) ThrowCryptographicError("The cipher context could not be created.");
  return context;
}

// OpenSSL takes int lengths; key files are far below that.
int IntLength(std::size_t size) {
  if (size > static_cast<std::size_t>(INT32_MAX)) throw Diagnostics::ArgumentError("The data is too large to seal.");
  return static_cast<int>(size);
}

}  // namespace

SecretBytes SoftwareSealedKeyCrypto::HkdfSha256(std::span<const std::uint8_t> input_key,
                                                std::span<const std::uint8_t> salt,
                                                std::span<const std::uint8_t> info, std::size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) ThrowCryptographicError("HKDF is not available.");
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (context == nullptr) ThrowCryptographicError("The HKDF context could not be created.");
  char digest[] = "SHA256";
  // OpenSSL wants non-const pointers in parameters; it does not write to them.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(input_key.data()),
                                        input_key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<std::uint8_t*>(info.data()), info.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(length);
  const int ok = EVP_KDF_derive(context, out.data(), out.size(), params);
  EVP_KDF_CTX_free(context);
  if (ok != 1) ThrowCryptographicError("The wrapping key could not be derived.");
  return out;
}

SecretBytes SoftwareSealedKeyCrypto::DeriveWrappingKey(std::string_view machine_id,
                                                       std::span<const std::uint8_t> install_secret) {
  if (Base::IsBlank(machine_id)) throw Diagnostics::ArgumentError("machine id is required.");
  if (install_secret.empty()) throw Diagnostics::ArgumentError("install secret is required.");
  const std::string_view trimmed = Base::Trim(machine_id);
  return HkdfSha256(std::span(reinterpret_cast<const std::uint8_t*>(trimmed.data()), trimmed.size()), install_secret,
                    std::span(reinterpret_cast<const std::uint8_t*>(kHkdfInfo.data()), kHkdfInfo.size()),
                    kWrappingKeySize);
}

std::vector<std::uint8_t> SoftwareSealedKeyCrypto::Seal(std::span<const std::uint8_t> plaintext,
                                                        std::span<const std::uint8_t> wrapping_key) {
  CheckWrappingKey(wrapping_key);
  std::vector<std::uint8_t> blob(kNonceSize + plaintext.size() + kTagSize);
  if (RAND_bytes(blob.data(), static_cast<int>(kNonceSize)) != 1) {
    ThrowCryptographicError("The random generator could not produce a nonce.");
  }
  CipherContext context = NewCipherContext();
  int length = 0;
  if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, wrapping_key.data(), blob.data()) != 1 ||
      (!plaintext.empty() && EVP_EncryptUpdate(context.get(), blob.data() + kNonceSize, &length, plaintext.data(),
                                               IntLength(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(context.get(), blob.data() + kNonceSize + length, &length) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          blob.data() + kNonceSize + plaintext.size()) != 1) {
    ThrowCryptographicError("The key could not be sealed.");
  }
  return blob;
}

SecretBytes SoftwareSealedKeyCrypto::Unseal(std::span<const std::uint8_t> blob,
                                            std::span<const std::uint8_t> wrapping_key) {
  CheckWrappingKey(wrapping_key);
  if (blob.size() < kNonceSize + kTagSize) throw CryptographicError("sealed blob is too short.");
  const std::size_t cipher_size = blob.size() - kNonceSize - kTagSize;
  SecretBytes plaintext(cipher_size);
  CipherContext context = NewCipherContext();
  int length = 0;
  if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(context.get(), nullptr, nullptr, wrapping_key.data(), blob.data()) != 1 ||
      (cipher_size != 0 && EVP_DecryptUpdate(context.get(), plaintext.data(), &length, blob.data() + kNonceSize,
                                             IntLength(cipher_size)) != 1) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          const_cast<std::uint8_t*>(blob.data() + kNonceSize + cipher_size)) != 1) {
    ThrowCryptographicError("The sealed key could not be opened.");
  }
  int final_length = 0;
  if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + length, &final_length) != 1) {
    plaintext.Clear();
    Crypto::DrainOpenSslErrors();
    throw CryptographicError(std::string(kAuthenticationFailure));
  }
  return plaintext;
}

std::string SoftwareSealedKeyCrypto::ComputePublicKeyFingerprintSha256(std::span<const std::uint8_t> spki_der) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (EVP_Digest(spki_der.data(), spki_der.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) {
    ThrowCryptographicError("The public-key fingerprint could not be computed.");
  }
  return Base::ToLowerHex(digest);
}

}  // namespace Varnel::Shared::Keys

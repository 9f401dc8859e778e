/*
 * Encrypts a buffer under an RSA public key through OpenSSL's EVP interface, with OAEP padding and
 * SHA-256 as both the OAEP digest and the MGF1 digest. Any failing setup step or encryption call
 * throws a cryptographic error, so no partial result is returned.
 */
#include <openssl/rsa.h>

#include "agent/keys/tpm/rsa_oaep_impl.h"
#include "shared/crypto/crypto_error.h"
#include "shared/crypto/openssl_ptr_impl.h"

namespace Varnel::Agent::Tpm {

std::vector<std::uint8_t> RsaOaepSha256Encrypt(EVP_PKEY* public_key, std::span<const std::uint8_t> plaintext) {
  Shared::Crypto::EvpPkeyContextPtr context(EVP_PKEY_CTX_new(public_key, nullptr));
  std::size_t length = 0;
  if (!context || EVP_PKEY_encrypt_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(context.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_encrypt(context.get(), nullptr, &length, plaintext.data(), plaintext.size()) != 1) {
    Shared::Crypto::ThrowCryptographicError("RSA-OAEP encryption failed.");
  }
  std::vector<std::uint8_t> ciphertext(length);
  // The first call passed a null output buffer, so it only reported the buffer size needed; this
  // call writes the ciphertext and replaces length with the count actually written, which the
  // resize then keeps.
  if (EVP_PKEY_encrypt(context.get(), ciphertext.data(), &length, plaintext.data(), plaintext.size()) != 1) {
    Shared::Crypto::ThrowCryptographicError("RSA-OAEP encryption failed.");
  }
  ciphertext.resize(length);
  return ciphertext;
}

}  // namespace Varnel::Agent::Tpm

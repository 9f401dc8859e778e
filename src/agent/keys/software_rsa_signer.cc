/*
 * Implements SoftwareRsaSigner over an OpenSSL EVP_PKEY held in a shared pointer. OpenPkcs8Der
 * parses PKCS#8 DER into that shared key and rejects anything that is not RSA. FromPkcs8Der and
 * ForKey wrap a key in a new signer, and the signing and export calls only read key_.
 */
#include "agent/keys/software_rsa_signer.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "shared/crypto/crypto_error.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Keys {

using Shared::Crypto::ThrowCryptographicError;

SoftwareRsaSigner::SharedKey SoftwareRsaSigner::OpenPkcs8Der(std::span<const std::uint8_t> pkcs8_der) {
  const unsigned char* cursor = pkcs8_der.data();
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &cursor, static_cast<long>(pkcs8_der.size()));
  if (info == nullptr) ThrowCryptographicError("The private key could not be read.");
  EVP_PKEY* key = EVP_PKCS82PKEY(info);
  // The PKCS#8 structure is freed as soon as conversion has been tried, whether or not it
  // succeeded.
  PKCS8_PRIV_KEY_INFO_free(info);
  if (key == nullptr) ThrowCryptographicError("The private key could not be read.");
  // The key is wrapped before the type check, so a non-RSA key is freed by the shared pointer when
  // the throw unwinds.
  SharedKey shared(key, EVP_PKEY_free);
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    throw Shared::Crypto::CryptographicError("The private key is not an RSA key.");
  }
  return shared;
}

std::unique_ptr<SoftwareRsaSigner> SoftwareRsaSigner::FromPkcs8Der(std::span<const std::uint8_t> pkcs8_der) {
  return ForKey(OpenPkcs8Der(pkcs8_der));
}

std::unique_ptr<SoftwareRsaSigner> SoftwareRsaSigner::ForKey(SharedKey key) {
  if (!key) throw Shared::Diagnostics::ArgumentError("key");
  // The constructor is private, so the signer is made with new here rather than std::make_unique.
  return std::unique_ptr<SoftwareRsaSigner>(new SoftwareRsaSigner(std::move(key)));
}

SoftwareRsaSigner::~SoftwareRsaSigner() = default;

int SoftwareRsaSigner::KeySizeBits() const { return EVP_PKEY_get_bits(key_.get()); }

std::vector<std::uint8_t> SoftwareRsaSigner::SignSha256Digest(std::span<const std::uint8_t> digest) const {
  if (digest.size() != 32) throw Shared::Diagnostics::ArgumentError("A SHA-256 digest must be 32 bytes.");
  // A new context is made on each call, and the shared key itself is only read.
  const Shared::Crypto::EvpPkeyContextPtr context(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!context || EVP_PKEY_sign_init(context.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) != 1) {
    ThrowCryptographicError("The signature could not be prepared.");
  }
  size_t length = 0;
  // The first call, with a null buffer, only reports the maximum signature length, which is the
  // modulus size (256 bytes for 2048 bits). The second call writes the signature and sets length
  // to the bytes actually used.
  if (EVP_PKEY_sign(context.get(), nullptr, &length, digest.data(), digest.size()) != 1) {
    ThrowCryptographicError("The signature could not be made.");
  }
  std::vector<std::uint8_t> signature(length);
  if (EVP_PKEY_sign(context.get(), signature.data(), &length, digest.data(), digest.size()) != 1) {
    ThrowCryptographicError("The signature could not be made.");
  }
  signature.resize(length);
  return signature;
}

std::vector<std::uint8_t> SoftwareRsaSigner::PublicKeySpkiDer() const {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(key_.get(), &der);
  if (length <= 0 || der == nullptr) ThrowCryptographicError("The public key could not be encoded.");
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace Varnel::Agent::Keys

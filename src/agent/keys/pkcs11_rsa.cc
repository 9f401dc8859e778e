/*
 * Wraps an RSA key pair held by a PKCS#11 token as an IAgentRsaSigner that signs SHA-256 with
 * PKCS#1 v1.5. The constructor reads the modulus and exponent from the token, builds an OpenSSL
 * public key from them and keeps it in public_, which Verifies and PublicKeySpkiDer then use
 * without going back to the token. On a Pkcs11NativeLibrary, SignSha256 and SignSha256Digest try
 * mechanisms one at a time through TrySignWith, which hands back a signature only after Verifies
 * accepts it. On any other library the digest goes straight to the library's SignRsaPkcs1. Every
 * token call is wrapped in TpmPkcs11AccessGate::Run.
 */
#include "agent/keys/pkcs11_rsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "agent/keys/tpm/mock_pkcs11_library.h"
#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/pkcs11_native_library.h"
#include "agent/keys/tpm/rsa_pkcs1_sha256.h"
#include "agent/keys/tpm/tpm_pkcs11_access_gate.h"
#include "shared/crypto/crypto_error.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Keys {
namespace {

using Shared::Crypto::CryptographicError;
using Tpm::Pkcs11NativeLibrary;
using Tpm::TpmPkcs11AccessGate;

// Turns big-endian modulus and exponent bytes into an EVP_PKEY holding only the public half, by
// way of an OSSL_PARAM list and EVP_PKEY_fromdata. Any failed allocation or OpenSSL step returns
// null instead of throwing, so the constructor can move on to its next handle. The returned
// pointer frees the key with EVP_PKEY_free.
std::shared_ptr<EVP_PKEY> BuildPublicKey(const Tpm::RsaPublicParameters& parameters) {
  using BignumPtr = Shared::Crypto::OpenSslPtr<BIGNUM, BN_free>;
  BignumPtr n(BN_bin2bn(parameters.Modulus.data(), static_cast<int>(parameters.Modulus.size()), nullptr));
  BignumPtr e(BN_bin2bn(parameters.Exponent.data(), static_cast<int>(parameters.Exponent.size()), nullptr));
  Shared::Crypto::OpenSslPtr<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free> build(OSSL_PARAM_BLD_new());
  if (!n || !e || !build || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, e.get()) != 1) {
    return nullptr;
  }
  Shared::Crypto::OpenSslPtr<OSSL_PARAM, OSSL_PARAM_free> params(OSSL_PARAM_BLD_to_param(build.get()));
  Shared::Crypto::EvpPkeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// True when at least one modulus byte is non-zero. An empty or all-zero modulus is treated as not
// exported, so the constructor tries the next handle instead of building a key from it.
bool UsableModulus(const Tpm::RsaPublicParameters& parameters) {
  for (std::uint8_t byte : parameters.Modulus) {
    if (byte != 0) return true;
  }
  return false;
}

}  // namespace

Pkcs11Rsa::Pkcs11Rsa(std::shared_ptr<Tpm::IPkcs11Library> library, Tpm::Pkcs11Handle session,
                     Tpm::Pkcs11Handle private_key, Tpm::Pkcs11Handle public_key, int key_size_bits)
    : library_(std::move(library)),
      session_(session),
      private_key_(private_key),
      public_key_(public_key),
      key_size_bits_(key_size_bits) {
  if (!library_) throw Shared::Diagnostics::ArgumentError("library");
  // Tries the private handle first, then the public one, and the first handle that gives a usable
  // modulus and a buildable key ends the loop. A CryptographicError or Pkcs11Exception from either
  // handle is swallowed so the other can still be tried; any other exception type escapes the
  // constructor.
  TpmPkcs11AccessGate::Run([this] {
    for (const Tpm::Pkcs11Handle handle : {private_key_, public_key_}) {
      try {
        const auto parameters = library_->ExportRsaPublicParameters(session_, handle, key_size_bits_);
        if (UsableModulus(parameters)) {
          public_ = BuildPublicKey(parameters);
          if (public_) return;
        }
      } catch (const CryptographicError&) {
      } catch (const Tpm::Pkcs11Exception&) {
      }
    }
  });
  // Reached with public_ still null only when both handles failed, so a constructed object always
  // has a public key for Verifies and PublicKeySpkiDer.
  if (!public_) throw CryptographicError("TPM PKCS#11 RSA public key components are not available.");
}

Pkcs11Rsa::~Pkcs11Rsa() = default;

// Checks a PKCS#1 v1.5 SHA-256 signature against the 32-byte digest with the public key read at
// construction. Because the signature digest is set, OpenSSL compares the recovered DigestInfo
// with `digest` and does not hash it again. Any OpenSSL failure counts as not verifying.
bool Pkcs11Rsa::Verifies(std::span<const std::uint8_t> digest, std::span<const std::uint8_t> signature) const {
  Shared::Crypto::EvpPkeyContextPtr context(EVP_PKEY_CTX_new(public_.get(), nullptr));
  return context && EVP_PKEY_verify_init(context.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()) == 1 &&
         EVP_PKEY_verify(context.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

std::vector<std::uint8_t> Pkcs11Rsa::TrySignWith(Mechanism mechanism, std::span<const std::uint8_t> data,
                                                 std::span<const std::uint8_t> digest) const {
  // Only the native library has the mechanism-specific calls. For any other library every
  // mechanism is reported as refused, with an empty result.
  auto* native = dynamic_cast<Pkcs11NativeLibrary*>(library_.get());
  if (native == nullptr) return {};
  std::vector<std::uint8_t> signature;
  try {
    signature = TpmPkcs11AccessGate::Run([&] {
      switch (mechanism) {
        // The module hashes `data` itself, so this case needs the message, not the digest.
        case Mechanism::kSha256RsaPkcs:
          return native->SignRsaPkcs1(session_, private_key_, data);
        // The caller supplies the 51-byte DER DigestInfo, and CKM_RSA_PKCS adds the PKCS#1 type 1
        // padding.
        case Mechanism::kRsaPkcsDigestInfo:
          return native->SignWithMechanism(session_, private_key_, Pkcs11NativeLibrary::kCkmRsaPkcs,
                                           Tpm::RsaPkcs1Sha256::EncodeDigestInfo(digest));
        // Raw RSA: the whole padded block is built here at modulus length (for a 2048-bit key,
        // 2048 / 8 = 256 bytes), and the module applies only the private-key operation.
        case Mechanism::kRsaX509Block:
          return native->SignWithMechanism(
              session_, private_key_, Pkcs11NativeLibrary::kCkmRsaX509,
              Tpm::RsaPkcs1Sha256::EncodeDigestInfoBlock(digest, static_cast<std::size_t>(key_size_bits_ / 8)));
      }
      // Only reached for a value outside the three enumerators.
      return std::vector<std::uint8_t>();
    });
    // A result whose length differs from the modulus length, for example 255 bytes from a 2048-bit
    // key, is passed through NormalizeRsaPkcs1Signature before it is verified.
    if (signature.size() != static_cast<std::size_t>(key_size_bits_ / 8)) {
      signature = Pkcs11NativeLibrary::NormalizeRsaPkcs1Signature(signature, key_size_bits_);
    }
  } catch (const Tpm::Pkcs11Exception&) {
    // A refusing module or an encoding error becomes an empty result, which callers read as a
    // signal to try the next mechanism.
    return {};
  } catch (const CryptographicError&) {
    return {};
  }
  // No signature leaves this method unverified; one made with the wrong key or the wrong padding
  // is dropped here.
  if (!Verifies(digest, signature)) return {};
  return signature;
}

std::vector<std::uint8_t> Pkcs11Rsa::SignSha256Digest(std::span<const std::uint8_t> digest) const {
  if (digest.size() != 32) throw Shared::Diagnostics::ArgumentError("A SHA-256 digest must be 32 bytes.");
  if (dynamic_cast<Pkcs11NativeLibrary*>(library_.get()) == nullptr) {
    // The in-memory token signs the digest as an already computed hash.
    return TpmPkcs11AccessGate::Run([&] { return library_->SignRsaPkcs1(session_, private_key_, digest); });
  }
  // kSha256RsaPkcs is left out because it would hash the digest again. DigestInfo is tried before
  // the raw block, and `data` is passed empty because neither of these mechanisms reads it.
  for (const Mechanism mechanism : {Mechanism::kRsaPkcsDigestInfo, Mechanism::kRsaX509Block}) {
    auto signature = TrySignWith(mechanism, {}, digest);
    if (!signature.empty()) return signature;
  }
  // Reached when both mechanisms refused or gave signatures that did not verify.
  throw CryptographicError("The TPM key could not make a valid PKCS#1 v1.5 SHA-256 signature.");
}

std::vector<std::uint8_t> Pkcs11Rsa::SignSha256(std::span<const std::uint8_t> data) const {
  std::uint8_t digest[SHA256_DIGEST_LENGTH];
  // The digest is computed up front even on the native path. TrySignWith verifies the module's
  // signature against it, and the fallback signs it.
  if (EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr) != 1) {
    Shared::Crypto::ThrowCryptographicError("The data could not be hashed for signing.");
  }
  // On a native module, the module first hashes and signs the message in one mechanism, and an
  // empty result falls back to the digest-based mechanisms. Other libraries go straight to
  // SignSha256Digest.
  if (dynamic_cast<Pkcs11NativeLibrary*>(library_.get()) != nullptr) {
    auto signature = TrySignWith(Mechanism::kSha256RsaPkcs, data, digest);
    if (!signature.empty()) return signature;
  }
  return SignSha256Digest(digest);
}

// i2d_PUBKEY allocates the buffer itself because der starts null. The buffer is copied into the
// vector and then released with OPENSSL_free.
std::vector<std::uint8_t> Pkcs11Rsa::PublicKeySpkiDer() const {
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(public_.get(), &der);
  if (length <= 0 || der == nullptr) Shared::Crypto::ThrowCryptographicError("The public key could not be encoded.");
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace Varnel::Agent::Keys

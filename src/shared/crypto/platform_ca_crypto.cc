#include "shared/crypto/platform_ca_crypto.h"

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <limits>
#include <memory>

#include "shared/crypto/crypto_error.h"
#include "shared/crypto/guid_text.h"
#include "shared/base/hex_text.h"
#include "shared/crypto/openssl_ptr_impl.h"

namespace Varnel::Shared::Crypto {
namespace {

// The text of a DER UTF8String that fills `der` exactly, or nothing.
std::optional<std::string> DecodeUtf8String(const ASN1_OCTET_STRING* value) {
  const unsigned char* cursor = ASN1_STRING_get0_data(value);
  const long length = ASN1_STRING_length(value);
  const unsigned char* const end = cursor + length;
  ASN1_STRING* decoded = d2i_ASN1_UTF8STRING(nullptr, &cursor, length);
  if (decoded == nullptr) {
    DrainOpenSslErrors();
    return std::nullopt;
  }
  std::optional<std::string> text;
  if (cursor == end && ASN1_STRING_type(decoded) == V_ASN1_UTF8STRING) {
    text.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(decoded)),
                 static_cast<size_t>(ASN1_STRING_length(decoded)));
  }
  ASN1_STRING_free(decoded);
  return text;
}

}  // namespace

std::optional<std::string> PlatformCaCrypto::TryGetClientIdFromCertificate(const X509Certificate& certificate) {
  if (certificate.IsEmpty()) return std::nullopt;
  X509* native = certificate.NativeHandle();
  const int count = X509_get_ext_count(native);
  for (int i = 0; i < count; ++i) {
    X509_EXTENSION* extension = X509_get_ext(native, i);
    char oid[80];
    const int written = OBJ_obj2txt(oid, sizeof(oid), X509_EXTENSION_get_object(extension), 1);
    if (written <= 0 || static_cast<size_t>(written) >= sizeof(oid) || kClientIdExtensionOid != oid) continue;
    const std::optional<std::string> text = DecodeUtf8String(X509_EXTENSION_get_data(extension));
    if (!text) continue;
    if (auto guid = TryParseGuid(*text)) return guid;
  }
  return std::nullopt;
}

std::string PlatformCaCrypto::ComputePublicKeyFingerprintSha256FromCsr(std::span<const std::uint8_t> csr_der) {
  if (csr_der.empty()) throw CryptographicError("The certificate signing request is empty.");
  if (csr_der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    throw CryptographicError("The certificate signing request is too large.");
  }
  const unsigned char* cursor = csr_der.data();
  X509ReqPtr request(d2i_X509_REQ(nullptr, &cursor, static_cast<long>(csr_der.size())));
  if (!request) ThrowCryptographicError("The certificate signing request could not be parsed.");
  if (cursor != csr_der.data() + csr_der.size()) {
    throw CryptographicError("The certificate signing request has trailing bytes.");
  }
  EVP_PKEY* public_key = X509_REQ_get0_pubkey(request.get());
  if (public_key == nullptr) ThrowCryptographicError("The certificate signing request has no usable public key.");
  if (X509_REQ_verify(request.get(), public_key) != 1) {
    ThrowCryptographicError("The certificate signing request signature does not verify.");
  }
  unsigned char* spki = nullptr;
  const int spki_length = i2d_X509_PUBKEY(X509_REQ_get_X509_PUBKEY(request.get()), &spki);
  if (spki_length <= 0) ThrowCryptographicError("The certificate signing request public key could not be encoded.");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  const int ok = EVP_Digest(spki, static_cast<size_t>(spki_length), digest, &digest_length, EVP_sha256(), nullptr);
  OPENSSL_free(spki);
  if (ok != 1) ThrowCryptographicError("The public-key fingerprint could not be computed.");
  return Base::ToLowerHex(std::span<const std::uint8_t>(digest, digest_length));
}

}  // namespace Varnel::Shared::Crypto

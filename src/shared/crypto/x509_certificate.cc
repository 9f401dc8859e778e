#include "shared/crypto/x509_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <limits>

#include "shared/crypto/crypto_error.h"
#include "shared/base/hex_text.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Crypto {
namespace {

using Diagnostics::InvalidStateError;

std::string BioToString(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

std::string NameToText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    ThrowCryptographicError("The certificate name could not be printed.");
  }
  return BioToString(bio.get());
}

// The DER bytes `encode` (an i2d_* function) writes for `object`; `failure`
// is the error message when it cannot.
template <typename T, typename Encode>
std::vector<std::uint8_t> EncodeDer(const T* object, Encode encode, const char* failure) {
  unsigned char* der = nullptr;
  const int length = encode(object, &der);
  if (length < 0) ThrowCryptographicError(failure);
  std::vector<std::uint8_t> result(der, der + length);
  OPENSSL_free(der);
  return result;
}

std::vector<std::uint8_t> NameToDer(const X509_NAME* name) {
  return EncodeDer(name, i2d_X509_NAME, "The certificate name could not be encoded.");
}

std::chrono::system_clock::time_point AsnTimeToTimePoint(const ASN1_TIME* time) {
  std::tm tm{};
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) {
    ThrowCryptographicError("The certificate validity time could not be read.");
  }
  const time_t seconds = timegm(&tm);
  return std::chrono::system_clock::from_time_t(seconds);
}

}  // namespace

struct X509Certificate::Impl {
  Impl(X509* cert, EVP_PKEY* pkey) : certificate(cert), key(pkey) {}
  ~Impl() {
    X509_free(certificate);
    EVP_PKEY_free(key);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  X509* certificate;  // owned reference
  EVP_PKEY* key;      // owned reference or null
};

X509Certificate::X509Certificate() = default;
X509Certificate::~X509Certificate() = default;
X509Certificate::X509Certificate(const X509Certificate&) = default;
X509Certificate& X509Certificate::operator=(const X509Certificate&) = default;
X509Certificate::X509Certificate(X509Certificate&&) noexcept = default;
X509Certificate& X509Certificate::operator=(X509Certificate&&) noexcept = default;
X509Certificate::X509Certificate(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

const X509Certificate::Impl& X509Certificate::Checked() const {
  if (!impl_) throw InvalidStateError("The certificate is empty.");
  return *impl_;
}

X509Certificate X509Certificate::FromPem(std::string_view pem) {
  if (pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw CryptographicError("The certificate PEM text is too large.");
  }
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) ThrowCryptographicError("The certificate PEM text could not be read.");
  X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, RefusePemPassphrase, nullptr);
  if (certificate == nullptr) ThrowCryptographicError("The certificate PEM text could not be parsed.");
  return X509Certificate(std::make_shared<const Impl>(certificate, nullptr));
}

X509Certificate X509Certificate::FromDer(std::span<const std::uint8_t> der) {
  if (der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    throw CryptographicError("The certificate DER data is too large.");
  }
  const unsigned char* cursor = der.data();
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(der.size()));
  if (certificate == nullptr) ThrowCryptographicError("The certificate DER data could not be parsed.");
  if (cursor != der.data() + der.size()) {
    X509_free(certificate);
    throw CryptographicError("The certificate DER data has trailing bytes.");
  }
  return X509Certificate(std::make_shared<const Impl>(certificate, nullptr));
}

X509Certificate X509Certificate::FromNative(x509_st* certificate) {
  if (certificate == nullptr) throw InvalidStateError("The certificate handle is null.");
  if (X509_up_ref(certificate) != 1) ThrowCryptographicError("The certificate handle could not be shared.");
  return X509Certificate(std::make_shared<const Impl>(certificate, nullptr));
}

X509Certificate X509Certificate::WithPrivateKey(evp_pkey_st* key) const {
  const Impl& impl = Checked();
  if (key == nullptr) throw InvalidStateError("The private key handle is null.");
  if (X509_check_private_key(impl.certificate, key) != 1) {
    DrainOpenSslErrors();
    throw CryptographicError("The private key does not match the certificate's public key.");
  }
  if (X509_up_ref(impl.certificate) != 1) ThrowCryptographicError("The certificate handle could not be shared.");
  if (EVP_PKEY_up_ref(key) != 1) {
    X509_free(impl.certificate);
    ThrowCryptographicError("The private key handle could not be shared.");
  }
  return X509Certificate(std::make_shared<const Impl>(impl.certificate, key));
}

X509Certificate X509Certificate::WithPrivateKeyPem(std::string_view key_pem) const {
  Checked();
  if (key_pem.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    throw CryptographicError("The private key PEM text is too large.");
  }
  // Read from a private copy so it can be cleared afterwards.
  std::string copy(key_pem);
  EvpPkeyPtr key;
  {
    BioPtr bio(BIO_new_mem_buf(copy.data(), static_cast<int>(copy.size())));
    if (bio) key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, RefusePemPassphrase, nullptr));
  }
  OPENSSL_cleanse(copy.data(), copy.size());
  if (!key) ThrowCryptographicError("The private key PEM text could not be parsed.");
  return WithPrivateKey(key.get());
}

X509Certificate X509Certificate::WithPrivateKeyDer(std::span<const std::uint8_t> key_der) const {
  Checked();
  if (key_der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    throw CryptographicError("The private key DER data is too large.");
  }
  const unsigned char* cursor = key_der.data();
  EvpPkeyPtr key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(key_der.size())));
  if (!key) ThrowCryptographicError("The private key DER data could not be parsed.");
  return WithPrivateKey(key.get());
}

X509Certificate X509Certificate::WithoutPrivateKey() const {
  const Impl& impl = Checked();
  if (impl.key == nullptr) return *this;
  return FromNative(impl.certificate);
}

bool X509Certificate::HasPrivateKey() const noexcept { return impl_ && impl_->key != nullptr; }

std::vector<std::uint8_t> X509Certificate::ToDer() const {
  return EncodeDer(Checked().certificate, i2d_X509, "The certificate could not be encoded as DER.");
}

std::string X509Certificate::ToPem() const {
  const Impl& impl = Checked();
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), impl.certificate) != 1) {
    ThrowCryptographicError("The certificate could not be encoded as PEM.");
  }
  return BioToString(bio.get());
}

std::string X509Certificate::SubjectName() const { return NameToText(X509_get_subject_name(Checked().certificate)); }

std::string X509Certificate::IssuerName() const { return NameToText(X509_get_issuer_name(Checked().certificate)); }

std::vector<std::uint8_t> X509Certificate::SubjectNameDer() const {
  return NameToDer(X509_get_subject_name(Checked().certificate));
}

std::vector<std::uint8_t> X509Certificate::IssuerNameDer() const {
  return NameToDer(X509_get_issuer_name(Checked().certificate));
}

std::optional<std::string> X509Certificate::SubjectCommonName() const {
  const X509_NAME* name = X509_get_subject_name(Checked().certificate);
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) {
    DrainOpenSslErrors();
    return std::nullopt;
  }
  std::string result(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return result;
}

std::chrono::system_clock::time_point X509Certificate::NotBefore() const {
  return AsnTimeToTimePoint(X509_get0_notBefore(Checked().certificate));
}

std::chrono::system_clock::time_point X509Certificate::NotAfter() const {
  return AsnTimeToTimePoint(X509_get0_notAfter(Checked().certificate));
}

std::string X509Certificate::SerialNumberHex() const {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(Checked().certificate);
  BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
  if (number == nullptr) ThrowCryptographicError("The certificate serial number could not be read.");
  char* hex = BN_bn2hex(number);
  BN_free(number);
  if (hex == nullptr) ThrowCryptographicError("The certificate serial number could not be printed.");
  std::string result(hex);
  OPENSSL_free(hex);
  return result;
}

std::string X509Certificate::Sha1ThumbprintHex() const {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(Checked().certificate, EVP_sha1(), digest, &length) != 1) {
    ThrowCryptographicError("The certificate thumbprint could not be computed.");
  }
  return Base::ToUpperHex(std::span<const std::uint8_t>(digest, length));
}

std::vector<std::uint8_t> X509Certificate::PublicKeySpkiDer() const {
  return EncodeDer(X509_get_X509_PUBKEY(Checked().certificate), i2d_X509_PUBKEY,
                   "The certificate public key could not be encoded.");
}

x509_st* X509Certificate::NativeHandle() const { return Checked().certificate; }

evp_pkey_st* X509Certificate::NativePrivateKey() const { return Checked().key; }

bool operator==(const X509Certificate& a, const X509Certificate& b) {
  if (a.IsEmpty() || b.IsEmpty()) return a.IsEmpty() == b.IsEmpty();
  if (a.impl_->certificate == b.impl_->certificate) return true;
  return X509_cmp(a.impl_->certificate, b.impl_->certificate) == 0;
}

}  // namespace Varnel::Shared::Crypto

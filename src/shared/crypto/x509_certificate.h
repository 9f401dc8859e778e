// An X.509 certificate, optionally joined with its private key.
//
// A small value type over OpenSSL's X509 and EVP_PKEY objects: copies share
// the same immutable objects through a reference count, so a certificate may
// be handed between threads and kept by TLS contexts cheaply. The private key
// never leaves this object except as the borrowed handle the TLS layer needs.
//
// A default-constructed certificate is empty (IsEmpty()); every accessor other
// than IsEmpty/HasPrivateKey/operator== throws InvalidStateError on it.
// Parsing failures throw Crypto::CryptographicError.
//
// Thread safety: all members are const and may be called from any thread.
#ifndef VARNEL_SHARED_CRYPTO_X509_CERTIFICATE_H_
#define VARNEL_SHARED_CRYPTO_X509_CERTIFICATE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// OpenSSL's own type names, so callers that include OpenSSL headers can use
// the handles directly while this header stays free of them.
struct x509_st;
struct evp_pkey_st;

namespace Varnel::Shared::Crypto {

class X509Certificate {
 public:
  X509Certificate();
  ~X509Certificate();
  X509Certificate(const X509Certificate&);
  X509Certificate& operator=(const X509Certificate&);
  X509Certificate(X509Certificate&&) noexcept;
  X509Certificate& operator=(X509Certificate&&) noexcept;

  // The first certificate of PEM text ("-----BEGIN CERTIFICATE-----").
  static X509Certificate FromPem(std::string_view pem);
  // Exactly one DER-encoded certificate; trailing bytes are an error.
  static X509Certificate FromDer(std::span<const std::uint8_t> der);
  // Takes a new reference on an OpenSSL certificate (the caller keeps its own),
  // for example one from a TLS peer chain.
  static X509Certificate FromNative(x509_st* certificate);

  // A copy of this certificate joined with a private key. The key must be the
  // private half of the certificate's public key, else CryptographicError.
  // PEM: an unencrypted private key in any PEM form OpenSSL reads (PKCS#8,
  // "RSA PRIVATE KEY", "EC PRIVATE KEY"). DER: PKCS#8 or a bare RSA key.
  // Buffers that held the key text are cleared before returning.
  X509Certificate WithPrivateKeyPem(std::string_view key_pem) const;
  X509Certificate WithPrivateKeyDer(std::span<const std::uint8_t> key_der) const;
  // Takes a new reference on an OpenSSL key (a provider or engine key, for
  // example one that lives in a token); the caller keeps its own reference.
  X509Certificate WithPrivateKey(evp_pkey_st* key) const;
  // The same certificate without any private key.
  X509Certificate WithoutPrivateKey() const;

  bool IsEmpty() const noexcept { return impl_ == nullptr; }
  bool HasPrivateKey() const noexcept;

  std::vector<std::uint8_t> ToDer() const;
  // One "-----BEGIN CERTIFICATE-----" block, lines ending in "\n".
  std::string ToPem() const;

  // Distinguished names in OpenSSL's one-line RFC 2253 form, e.g.
  // "CN=Varnel Platform CA,O=Varnel".
  std::string SubjectName() const;
  std::string IssuerName() const;
  // DER of the subject / issuer name, for exact name comparison.
  std::vector<std::uint8_t> SubjectNameDer() const;
  std::vector<std::uint8_t> IssuerNameDer() const;
  // The subject's common name (first CN attribute), if it has one.
  std::optional<std::string> SubjectCommonName() const;

  std::chrono::system_clock::time_point NotBefore() const;
  std::chrono::system_clock::time_point NotAfter() const;

  // Serial number as upper-case hex without separators.
  std::string SerialNumberHex() const;
  // SHA-1 of the DER encoding, upper-case hex (40 characters).
  std::string Sha1ThumbprintHex() const;

  // DER-encoded SubjectPublicKeyInfo of the certificate's public key.
  std::vector<std::uint8_t> PublicKeySpkiDer() const;

  // Borrowed OpenSSL handles, valid while any copy of this certificate lives.
  // NativePrivateKey() is null when HasPrivateKey() is false.
  x509_st* NativeHandle() const;
  evp_pkey_st* NativePrivateKey() const;

  // Same certificate (DER equality); the private key is not compared.
  friend bool operator==(const X509Certificate& a, const X509Certificate& b);

 private:
  struct Impl;
  explicit X509Certificate(std::shared_ptr<const Impl> impl);
  const Impl& Checked() const;

  std::shared_ptr<const Impl> impl_;
};

}  // namespace Varnel::Shared::Crypto

#endif  // VARNEL_SHARED_CRYPTO_X509_CERTIFICATE_H_

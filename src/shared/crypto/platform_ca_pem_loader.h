// Splits PEM text into certificate blocks and loads the platform CA, the
// agent identity CA and the client leaf certificate from the identity files.
//
// The trust file ("varnel-ca.crt") is read by block position: one block is
// the platform CA; with two or more, the last is the platform CA and the
// first the agent identity CA. Nothing is cached: every call reads its files
// anew, so a trust file replaced by renewal applies at the next handshake.
//
// Stateless; every function may be called from any thread at once.
#ifndef VARNEL_SHARED_CRYPTO_PLATFORM_CA_PEM_LOADER_H_
#define VARNEL_SHARED_CRYPTO_PLATFORM_CA_PEM_LOADER_H_

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/crypto/x509_certificate.h"

namespace Varnel::Shared::Crypto {

class PlatformCaPemLoader {
 public:
  PlatformCaPemLoader() = delete;

  // Certificate blocks in text order, each from its BEGIN line to its END
  // line, every line followed by "\n". Unterminated blocks are dropped.
  static std::vector<std::string> ExtractPemCertificateBlocks(std::string_view pem_text);

  // Removes every "\r" and puts a line break after an END boundary that is
  // glued to the next BEGIN boundary.
  static std::string NormalizePemBoundaries(std::string_view pem_text);

  // The only block, or the last of several. No block: InvalidStateError
  // "No certificate block found in <path>.". A block that does not parse:
  // CryptographicError.
  static X509Certificate LoadSingleCertificateFromPem(std::string_view pem_text, std::string_view path);

  // The platform CA from the trust file. Blank path: ArgumentError
  // "trustCaPath is required."; missing file: IoError
  // "Platform CA file not found: <path>".
  static X509Certificate LoadTrustCaFromFile(const std::filesystem::path& trust_ca_path);

  // The first block of a trust file holding two or more; nothing for a blank
  // path, a missing file or fewer blocks.
  static std::optional<X509Certificate> TryLoadAgentIdentityCaFromTrustFile(const std::filesystem::path& trust_ca_path);

  // The last block of an identity certificate file holding two or more
  // (older layout that kept the chain after the leaf); nothing otherwise.
  static std::optional<X509Certificate> TryLoadTrustCaFromClientBundle(const std::filesystem::path& client_cert_path);

  // The first certificate of the certificate file joined with the
  // unencrypted PEM private key of the key file. Blank path: InvalidStateError
  // "ClientCertPath and ClientKeyPath are required."; a key that does not
  // belong to the certificate: CryptographicError.
  static X509Certificate LoadClientLeafCertificate(const std::filesystem::path& client_cert_path,
                                                   const std::filesystem::path& client_key_path);
};

}  // namespace Varnel::Shared::Crypto

#endif  // VARNEL_SHARED_CRYPTO_PLATFORM_CA_PEM_LOADER_H_

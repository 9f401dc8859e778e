/*
 * Gets private-key DER from PEM text in two ways. FromPkcs8PrivateKey scans the lines itself and
 * Base64-decodes the text between the BEGIN and END markers without OpenSSL. ToPkcs8Der cuts out
 * the first private-key block with PrivateKeyBlock, then lets OpenSSL parse it and re-encode it as
 * PKCS#8.
 */
#include "shared/keys/pem_bytes.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "shared/crypto/crypto_error.h"
#include "shared/crypto/openssl_ptr_impl.h"
#include "shared/diagnostics/errors.h"
#include "shared/keys/base64.h"
#include "shared/base/ascii_text.h"

namespace Varnel::Shared::Keys {
namespace {

constexpr std::string_view kNoBlock = "PEM must contain a PRIVATE KEY block.";

// Splits on "\n" after removing every "\r"; empty lines are dropped.
std::vector<std::string_view> Lines(std::string_view text, std::string& storage) {
  // The returned views point into storage, so storage must stay alive and unchanged while they are
  // used.
  storage.clear();
  storage.reserve(text.size());
  for (char c : text) {
    if (c != '\r') storage.push_back(c);
  }
  std::vector<std::string_view> lines;
  std::string_view rest = storage;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    if (!line.empty()) lines.push_back(line);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return lines;
}

}  // namespace

SecretBytes PemBytes::FromPkcs8PrivateKey(std::string_view pem) {
  if (Base::IsBlank(pem)) throw Diagnostics::ArgumentError("PEM is required.");
  std::string storage;
  const std::vector<std::string_view> lines = Lines(pem, storage);
  std::string body;
  body.reserve(storage.size());
  bool in_body = false;
  // Lines before BEGIN are skipped, and each body line is trimmed and appended. The scan stops at
  // END or at the end of the text: for BEGIN, <a>, <b>, END the body is <a><b>.
  for (std::string_view line : lines) {
    if (Base::ContainsIgnoreCase(line, "BEGIN PRIVATE KEY") ||
        Base::ContainsIgnoreCase(line, "BEGIN RSA PRIVATE KEY")) {
      in_body = true;
      continue;
    }
    if (Base::ContainsIgnoreCase(line, "END PRIVATE KEY") ||
        Base::ContainsIgnoreCase(line, "END RSA PRIVATE KEY")) {
      break;
    }
    if (in_body) body.append(Base::Trim(line));
  }
  // Both buffers hold key text, so they move into SecretString before the checks below can throw.
  SecretString wiped_storage = SecretString::Adopt(std::move(storage));
  SecretString wiped_body = SecretString::Adopt(std::move(body));
  // Also thrown when a BEGIN marker is followed by no body lines.
  if (wiped_body.empty()) throw Diagnostics::ArgumentError(std::string(kNoBlock));
  std::optional<SecretBytes> der = Base64::Decode(wiped_body.view());
  if (!der) throw Diagnostics::FormatError("The PRIVATE KEY block is not valid Base64.");
  return std::move(*der);
}

std::string_view PemBytes::PrivateKeyBlock(std::string_view pem) {
  if (Base::IsBlank(pem)) throw Diagnostics::ArgumentError("PEM is required.");
  // Find the first private-key block, whatever other blocks (a certificate, a
  // chain) the text holds.
  static constexpr std::string_view kLabels[] = {"PRIVATE KEY", "RSA PRIVATE KEY", "EC PRIVATE KEY"};
  // The earliest BEGIN among the three labels wins, so a key placed after a certificate is still
  // found. The dashes keep the RSA and EC markers from matching the plain one.
  std::size_t best_begin = std::string_view::npos;
  std::string_view best_label;
  for (std::string_view label : kLabels) {
    const std::string begin = "-----BEGIN " + std::string(label) + "-----";
    const std::size_t at = pem.find(begin);
    if (at != std::string_view::npos && at < best_begin) {
      best_begin = at;
      best_label = label;
    }
  }
  if (best_begin == std::string_view::npos) throw Diagnostics::ArgumentError(std::string(kNoBlock));
  const std::string end_marker = "-----END " + std::string(best_label) + "-----";
  // The END marker must carry the same label and is searched from the BEGIN position. The result
  // is a view into pem that includes both markers.
  const std::size_t end_at = pem.find(end_marker, best_begin);
  if (end_at == std::string_view::npos) throw Diagnostics::ArgumentError(std::string(kNoBlock));
  return pem.substr(best_begin, end_at + end_marker.size() - best_begin);
}

SecretBytes PemBytes::ToPkcs8Der(std::string_view pem) {
  const std::string_view block = PrivateKeyBlock(pem);

  BIO* bio = BIO_new_mem_buf(block.data(), static_cast<int>(block.size()));
  if (bio == nullptr) Crypto::ThrowCryptographicError("The private key PEM could not be read.");
  // No password callback: an encrypted key fails instead of prompting.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, Crypto::RefusePemPassphrase, nullptr);
  // The BIO is freed before the key is checked, so it is released on both outcomes.
  BIO_free(bio);
  if (key == nullptr) Crypto::ThrowCryptographicError("The private key PEM could not be read.");
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  EVP_PKEY_free(key);
  if (info == nullptr) Crypto::ThrowCryptographicError("The private key could not be encoded as PKCS#8.");
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (length <= 0 || der == nullptr) Crypto::ThrowCryptographicError("The private key could not be encoded as PKCS#8.");
  // The DER is copied into SecretBytes before OpenSSL's buffer is cleared and freed.
  SecretBytes result(std::span<const std::uint8_t>(der, static_cast<std::size_t>(length)));
  OPENSSL_clear_free(der, static_cast<std::size_t>(length));
  return result;
}

}  // namespace Varnel::Shared::Keys

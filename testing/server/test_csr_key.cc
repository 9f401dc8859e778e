/*
 * Extracts the public key from an agent's PEM certificate signing request and fingerprints bytes,
 * for the test server's credential checks. The request is read from a memory BIO, accepted only
 * when its self-signature verifies against its own key, and the key is returned in DER; every
 * failure yields an empty vector.
 */
#include "testing/server/test_csr_key.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Varnel::Testing {

std::vector<unsigned char> TestCsrPublicKeyDer(std::string_view csr_pem) {
  std::vector<unsigned char> result;
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  if (bio == nullptr) return result;
  X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (request == nullptr) return result;
  EVP_PKEY* key = X509_REQ_get0_pubkey(request);
  // get0 borrows the key from the request, so only the DER buffer and the request are freed here.
  if (key != nullptr && X509_REQ_verify(request, key) == 1) {
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    if (length > 0) result.assign(der, der + length);
    OPENSSL_free(der);
  }
  X509_REQ_free(request);
  return result;
}

std::string TestSha256Hex(const std::vector<unsigned char>& bytes) {
  return TestSha256Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string TestSha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  // Each digest byte becomes two lower-case hex digits, high nibble first: 0x3c gives "3c".
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0f]);
  }
  return text;
}

}  // namespace Varnel::Testing

// Test-only: fresh private keys as PEM and the public key of a CSR, for the
// key-store tests.
#ifndef VARNEL_AGENT_KEYS_TESTING_KEY_TEST_MATERIAL_H_
#define VARNEL_AGENT_KEYS_TESTING_KEY_TEST_MATERIAL_H_

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Varnel::Agent::Keys::Testing {

// A new "RSA" (of `bits`) or "EC" (P-256) key as PEM: PKCS#8, or the
// algorithm's own form when `traditional`.
inline std::string NewKeyPem(const char* algorithm = "RSA", int bits = 2048, bool traditional = false) {
  EVP_PKEY* key = std::string(algorithm) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))
                                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

// The SubjectPublicKeyInfo DER of a CSR's key.
inline std::vector<std::uint8_t> CsrSpki(const std::string& csr_pem) {
  BIO* bio = BIO_new_mem_buf(csr_pem.data(), static_cast<int>(csr_pem.size()));
  X509_REQ* request = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int length = i2d_PUBKEY(X509_REQ_get0_pubkey(request), &der);
  std::vector<std::uint8_t> out(der, der + length);
  OPENSSL_free(der);
  X509_REQ_free(request);
  return out;
}

}  // namespace Varnel::Agent::Keys::Testing

#endif  // VARNEL_AGENT_KEYS_TESTING_KEY_TEST_MATERIAL_H_

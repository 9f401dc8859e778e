/*
 * Builds test inputs with OpenSSL. NewKeyPem generates a new key and writes it through a memory
 * BIO as PEM, in PKCS#8 form unless `traditional` is set. CsrSpki parses a PEM certificate request
 * and re-encodes its public key as SubjectPublicKeyInfo DER.
 */
#include "agent/keys/testing/key_test_material.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace Varnel::Agent::Keys::Testing {

std::string NewKeyPem(const char* algorithm, int bits, bool traditional) {
  // Any algorithm other than "RSA" gives a P-256 EC key, and then `bits` is not used.
  EVP_PKEY* key = std::string(algorithm) == "RSA" ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits))
                                                  : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  if (traditional) {
    PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  }
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the string copies it before BIO_free releases that
  // buffer.
  const long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(length));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

std::vector<std::uint8_t> CsrSpki(const std::string& csr_pem) {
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

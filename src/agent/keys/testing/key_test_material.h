// Test-only: fresh private keys as PEM and the public key of a CSR, for the
// key-store tests.
#ifndef VARNEL_AGENT_KEYS_TESTING_KEY_TEST_MATERIAL_H_
#define VARNEL_AGENT_KEYS_TESTING_KEY_TEST_MATERIAL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace Varnel::Agent::Keys::Testing {

// A new "RSA" (of `bits`) or "EC" (P-256) key as PEM: PKCS#8, or the
// algorithm's own form when `traditional`.
std::string NewKeyPem(const char* algorithm = "RSA", int bits = 2048, bool traditional = false);

// The SubjectPublicKeyInfo DER of a CSR's key.
std::vector<std::uint8_t> CsrSpki(const std::string& csr_pem);

}  // namespace Varnel::Agent::Keys::Testing

#endif  // VARNEL_AGENT_KEYS_TESTING_KEY_TEST_MATERIAL_H_

// Reading the public key of an agent's certificate signing request, for the
// test server's enrollment and credential routes: the key's DER
// SubjectPublicKeyInfo and its lower-case hex SHA-256 fingerprint, as the
// agent computes them. Pure functions; any thread.
#ifndef VARNEL_TESTING_SERVER_TEST_CSR_KEY_H_
#define VARNEL_TESTING_SERVER_TEST_CSR_KEY_H_

#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Testing {

// The DER SubjectPublicKeyInfo of a PEM request whose self-signature
// verifies; empty when it does not parse or verify.
std::vector<unsigned char> TestCsrPublicKeyDer(std::string_view csr_pem);

// Lower-case hex SHA-256 of `bytes`.
std::string TestSha256Hex(const std::vector<unsigned char>& bytes);
std::string TestSha256Hex(std::string_view bytes);

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_TEST_CSR_KEY_H_

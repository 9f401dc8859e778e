// The test server's own check of "X-Agent-Signature": decodes the header
// (Base64, then a JSON object of seven strings), rebuilds the canonical
// payload and verifies the RSA PKCS#1 v1.5 SHA-256 signature with the public
// key of the client certificate the request came with. Written independently
// of the agent's signer so each checks the other.
//
// Stateless apart from the nonce register, which the caller owns and guards.
#ifndef VARNEL_TESTING_SERVER_TEST_SERVER_SIGNATURE_H_
#define VARNEL_TESTING_SERVER_TEST_SERVER_SIGNATURE_H_

#include <string>
#include <string_view>

#include "testing/server/test_server.h"

namespace Varnel::Testing {

// Verifies `header_value` for a request of `method` to `target` with `body`,
// sent with the client certificate `client_certificate_pem` (may be empty).
// Never throws: a malformed header gives verified == false with a reason.
TestRequestSignature VerifyAgentSignature(std::string_view header_value, std::string_view method,
                                          std::string_view target, std::string_view body,
                                          std::string_view client_certificate_pem);

}  // namespace Varnel::Testing

#endif  // VARNEL_TESTING_SERVER_TEST_SERVER_SIGNATURE_H_

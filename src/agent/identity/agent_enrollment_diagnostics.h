// The operator sentences of an enrollment that failed: a request that could
// not reach the server or establish HTTPS with it, and an identity key the
// TPM could not make. Stateless; any thread.
#ifndef VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_DIAGNOSTICS_H_
#define VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_DIAGNOSTICS_H_

#include <exception>
#include <string>
#include <string_view>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Identity {

class AgentEnrollmentDiagnostics {
 public:
  // The example of the agent listener's HTTPS base URL named in the texts.
  static constexpr std::string_view kExampleServerUrl = "https://varnel.example.com:5443";

  // A partial chain: the platform-CA sentence; a refused connection: "Could
  // not connect to ..."; another failure that is not about TLS: "Could not
  // reach <url>: <phrase>"; otherwise "Could not establish HTTPS to ...".
  static std::string DescribeConnectionFailure(std::string_view server_url, const Shared::Diagnostics::Error& error);

  // A PKCS#11 error: its operator sentence (TpmPkcs11Availability::
  // DescribePkcs11Failure); an invalid-state or not-supported error (these
  // carry their sentence already): its message; anything else: the
  // could-not-start sentence, whatever its message says.
  static std::string DescribeTpmKeyFailure(const std::exception& failure);
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_DIAGNOSTICS_H_

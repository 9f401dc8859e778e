// The server's answer to a renewal or rotation, and the writer that turns an
// accepted answer into the identity directory's files.
//
// Reading: exact property names "clientCertificatePem" and "caChainPem"
// (required; null reads as empty), "publicKeyFingerprintSha256" and
// "clientId" (optional; a clientId counts only when it holds a GUID).
//
// Writing checks the whole answer before it touches a file: the certificate
// must parse and carry the expected public key, and the CA chain must hold a
// certificate. Every file is then replaced through a temporary file and a
// rename (agent.crt, varnel-ca.crt, agent-id, identity.pub,
// identity.meta.json). Stateless; any thread (callers serialise writes to one
// identity directory).
#ifndef VARNEL_AGENT_IDENTITY_AGENT_IDENTITY_CREDENTIAL_RESPONSE_H_
#define VARNEL_AGENT_IDENTITY_AGENT_IDENTITY_CREDENTIAL_RESPONSE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/configuration/client_config.h"
#include "shared/crypto/x509_certificate.h"

namespace Varnel::Agent::Identity {

struct AgentCredentialResponse {
  std::string ClientCertificatePem;
  std::string CaChainPem;
  std::optional<std::string> PublicKeyFingerprintSha256;
  // Lower-case hyphenated GUID.
  std::optional<std::string> ClientId;

  // JsonError for a body that is not a JSON object or lacks a required PEM
  // property (or holds one that is neither a string nor null).
  static AgentCredentialResponse Parse(std::string_view body);
};

// The answer checked and ready to be written.
struct VerifiedCredentialResponse {
  AgentCredentialResponse Answer;
  Shared::Crypto::X509Certificate Certificate;
};

class AgentIdentityCredentialWriter {
 public:
  // Parses the answer's certificate and CA chain; InvalidStateError when the
  // certificate is missing or unreadable, its public key is not
  // `expected_spki_der`, or the CA chain holds no certificate.
  static VerifiedCredentialResponse Verify(AgentCredentialResponse answer,
                                           std::span<const std::uint8_t> expected_spki_der);

  // Writes the identity files in order; `rotation_time` is the new
  // last-rotation time (none for a renewal, which keeps the old one).
  static void WriteIdentityResponseAsync(const Shared::Configuration::ClientConfig& config,
                                    const VerifiedCredentialResponse& response,
                                    std::optional<std::chrono::system_clock::time_point> rotation_time,
                                    std::chrono::system_clock::time_point now);
};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_AGENT_IDENTITY_CREDENTIAL_RESPONSE_H_

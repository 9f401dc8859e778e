// The "X-Agent-Signature" statement: the envelope record, its canonical
// payload, the body digest, the RSA signature and the header value.
//
// Stateless functions and an immutable record; any thread.
#ifndef VARNEL_AGENT_HTTP_AGENT_REQUEST_SIGNATURE_H_
#define VARNEL_AGENT_HTTP_AGENT_REQUEST_SIGNATURE_H_

#include <chrono>
#include <string>
#include <string_view>

#include "agent/keys/i_agent_rsa_signer.h"

namespace Varnel::Agent::Http {

// One signed statement. Copies are made by copying all fields.
struct AgentRequestSignatureEnvelope {
  std::string AgentId;  // 36-character lower-case hyphenated GUID
  std::chrono::system_clock::time_point TimestampUtc;
  std::string Nonce;        // 36-character lower-case hyphenated GUID
  std::string Method;       // as the request carries it
  std::string Path;         // path and query as sent; "" without a URL
  std::string BodySha256;   // "sha256:" + 64 lower-case hex characters
  std::string SignatureBase64;  // "" while signing

  // Six lines joined by "\n": agent id, timestamp, nonce, method upper-cased,
  // path, body digest. No trailing line break.
  std::string BuildCanonicalPayload() const;
};

class AgentRequestSignature {
 public:
  AgentRequestSignature() = delete;

  // "sha256:" followed by the lower-case hex SHA-256 of `body`.
  static std::string ComputeBodySha256(std::string_view body);
  // ISO 8601 round-trip form in UTC with seven fraction digits and "Z"
  // ("2025-03-01T12:34:56.1234567Z"); finer than 100 ns is truncated.
  static std::string FormatTimestamp(std::chrono::system_clock::time_point time);
  // A fresh random (version 4) GUID from the system's CSPRNG, lower case.
  static std::string NewNonce();
  // Base64 of the RSASSA-PKCS1-v1_5 SHA-256 signature over the UTF-8
  // canonical payload.
  static std::string Sign(const Keys::IAgentRsaSigner& signer, const AgentRequestSignatureEnvelope& envelope);
  // Base64 of the compact JSON object "agent_id", "timestamp", "nonce",
  // "method", "path", "body_sha256", "signature" (in this order).
  static std::string SerializeHeader(const AgentRequestSignatureEnvelope& envelope);

  // Standard Base64 with "=" padding, no line breaks.
  static std::string Base64Encode(std::string_view bytes);
};

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_AGENT_REQUEST_SIGNATURE_H_

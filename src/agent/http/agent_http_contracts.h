// The JSON request bodies the agent sends to the server: enrollment,
// credential renewal and rotation, certificate issuance (with its CSR-subject
// override) and the record of an issuance the agent refused.
//
// Plain immutable-by-convention records: build them with every field, in the
// order declared, and hand them to Agent::Json::AgentJsonContext for their
// JSON text. An empty optional is written as JSON null. Values, any thread.
#ifndef VARNEL_AGENT_HTTP_AGENT_HTTP_CONTRACTS_H_
#define VARNEL_AGENT_HTTP_AGENT_HTTP_CONTRACTS_H_

#include <optional>
#include <string>

#include "shared/keys/agent_identity_custody_profile_kind.h"
#include "shared/keys/certificate_key_algorithm_kind.h"

namespace Varnel::Agent::Http {

// POST "/clients/enroll" (unsigned, no client certificate).
struct AgentEnrollRequest {
  std::string Token;
  std::string CsrPem;
  std::optional<Shared::Keys::AgentIdentityCustodyProfileKind> CustodyProfile;
  std::string PublicKeyFingerprintSha256;
  std::string NodeFingerprint;

  bool operator==(const AgentEnrollRequest&) const = default;
};

// POST "/clients/me/credentials/renew": a CSR for the current identity key.
struct AgentCredentialRenewRequest {
  std::string CsrPem;

  bool operator==(const AgentCredentialRenewRequest&) const = default;
};

// POST "/clients/me/credentials/rotate": a CSR for the new identity key.
struct AgentCredentialRotateRequest {
  std::string CsrPem;
  Shared::Keys::AgentIdentityCustodyProfileKind CustodyProfile = Shared::Keys::AgentIdentityCustodyProfileKind::TpmBacked;
  std::string PublicKeyFingerprintSha256;

  bool operator==(const AgentCredentialRotateRequest&) const = default;
};

// The agent's overrides of the CSR subject, nested in the issuance request.
struct AgentCsrSubjectOverrideRequest {
  std::optional<std::string> Organization;
  std::optional<std::string> OrganizationalUnit;
  std::optional<std::string> Locality;
  std::optional<std::string> State;
  std::optional<std::string> Country;
  std::optional<std::string> CommonName;

  bool operator==(const AgentCsrSubjectOverrideRequest&) const = default;
};

// POST "/certificates/requests". CsrPem is empty for a server-generated key.
struct AgentCertificateIssueRequest {
  std::string PrimaryDNSName;
  std::optional<std::string> CsrPem;
  bool GenerateKeyOnServer = false;
  Shared::Keys::CertificateKeyAlgorithmKind KeyAlgorithm = Shared::Keys::CertificateKeyAlgorithmKind::Either;
  std::optional<AgentCsrSubjectOverrideRequest> CsrSubjectOverrides;

  bool operator==(const AgentCertificateIssueRequest&) const = default;
};

// POST "/certificates/requests/agent-denied".
struct AgentRecordIssueDenialRequest {
  std::string PrimaryDNSName;
  std::string DenyReason;

  bool operator==(const AgentRecordIssueDenialRequest&) const = default;
};

}  // namespace Varnel::Agent::Http

#endif  // VARNEL_AGENT_HTTP_AGENT_HTTP_CONTRACTS_H_

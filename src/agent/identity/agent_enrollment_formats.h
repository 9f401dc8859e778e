// The small wire and file formats of enrollment: the CSR's DER from its PEM,
// the public key as PEM, the node fingerprint, the server's enroll answer and
// the operator message of an error answer. Pure functions; any thread.
#ifndef VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_FORMATS_H_
#define VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_FORMATS_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Varnel::Agent::Identity {

// The server's answer to a successful enrollment.
struct AgentEnrollResponse {
  // The agent id in lower-case hyphenated form, when "clientId" held a GUID.
  std::optional<std::string> ClientId;
  std::string ClientCertificatePem;
  std::string CaChainPem;
};

class AgentEnrollmentFormats {
 public:
  // The Base64 body between the "BEGIN CERTIFICATE REQUEST" and "END
  // CERTIFICATE REQUEST" lines, decoded. InvalidStateError "CSR PEM is
  // invalid." when nothing was collected; FormatError for bad Base64.
  static std::vector<std::uint8_t> ParseCsrDer(std::string_view pem);

  // DER as PEM with `label`: Base64 in lines of 64 characters, "\n" line
  // ends, no final line break after the END line.
  static std::string ToPem(std::span<const std::uint8_t> der, std::string_view label);

  // Lower-case hex SHA-256 of `bytes`.
  static std::string Sha256Hex(std::span<const std::uint8_t> bytes);

  // Lower-case hex SHA-256 of the machine id's bytes, or "unknown" when
  // `read_machine_id` throws.
  static std::string ComputeNodeFingerprint(const std::function<std::string()>& read_machine_id);

  // Reads the answer by exact property names. JsonError when the body is not
  // a JSON object or a required PEM property is missing or not a string; a
  // JSON null PEM is an empty text; "clientId" counts only as a GUID string.
  static AgentEnrollResponse ParseEnrollResponse(std::string_view body);

  // The operator message of an error answer: nothing for a blank body; for a
  // JSON object its "error" string, else its "title" string, trimmed, when
  // not blank; otherwise the body trimmed, cut to 200 characters followed by
  // "..." when longer. JsonError for a JSON body that is no object, or whose
  // "error" or "title" is neither a string nor null.
  static std::optional<std::string> TryReadApiErrorFromBody(std::string_view body);

};

}  // namespace Varnel::Agent::Identity

#endif  // VARNEL_AGENT_IDENTITY_AGENT_ENROLLMENT_FORMATS_H_

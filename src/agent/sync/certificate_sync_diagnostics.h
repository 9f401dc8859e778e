// The certificate sync's operator texts: one-line descriptions of failures
// that the sync logs, returns as a cycle's retry message and reports to the
// server's status table. They name the operator's next step and never carry
// a stack trace. The TLS hint also serves the heartbeat's failure line.
//
// Stateless; any thread.
#ifndef VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_DIAGNOSTICS_H_
#define VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_DIAGNOSTICS_H_

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {

class CertificateSyncDiagnostics {
 public:
  CertificateSyncDiagnostics() = delete;

  static constexpr std::string_view kTlsHint =
      " Confirm ServerUrl host matches the Varnel agent TLS listener certificate (after changing "
      "AgentPublicServerUrl, restart Varnel so auto-managed agent-tls files regenerate). If you recently rotated "
      "the platform CA, re-enroll the agent (varnel-agent enroll --server <AgentPublicServerUrl> ...).";

  static std::string DescribeConnectionAuthMode(std::string_view server_url);
  static std::string DescribeManifestHttpFailure(int status, std::string_view url);
  static bool IsAuthenticationFailure(std::string_view message);
  static std::string AppendApiErrorDetail(std::string_view message, const std::optional<std::string>& error_text);
  static std::string DescribeCycleEndMessage(bool success, std::string_view message);
  static std::string DescribeHttpRequestFailure(const Shared::Diagnostics::Error& failure);
  // A PKCS#11 failure as its TPM sentence; an invalid-state, not-supported
  // or argument error as its own trimmed message (unless blank or about an
  // "exception"); anything else in the network wording.
  static std::string DescribeIssueFailure(const Shared::Diagnostics::Error& failure);
  // The same for any caught exception; the text of an exception that is not
  // an Error never reaches the result.
  static std::string DescribeIssueFailure(const std::exception& failure);
  // The detail of DescribeIssueFailure, followed by kTlsHint when the failure
  // is a TLS failure (a TLS error anywhere in its chain).
  static std::string DescribeTlsHandshakeHint(const Shared::Diagnostics::Error& failure);
  // The same for any caught exception (an exception that is not an Error is
  // described as a network request failure).
  static std::string DescribeTlsHandshakeHint(const std::exception& failure);
  // A TLS error anywhere in the failure's chain.
  static bool IsTlsFailure(const Shared::Diagnostics::Error& failure);
};

}  // namespace Varnel::Agent::Sync

#endif  // VARNEL_AGENT_SYNC_CERTIFICATE_SYNC_DIAGNOSTICS_H_

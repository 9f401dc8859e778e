/*
 * Builds the operator texts of the certificate sync from server URLs, HTTP statuses, cycle
 * outcomes and caught errors. Manifest failures become fixed advice keyed by status. The cycle-end
 * line wraps the message the cycle passes in, and picks its lead-in by matching that message's
 * words. Issue failures are routed by error kind rather than by text, and the exception overloads
 * downcast to Error first so a caught Error keeps its kind. The TLS hint reuses the issue
 * description and appends kTlsHint only when the error chain holds a TLS error.
 */
#include "agent/sync/certificate_sync_diagnostics.h"

#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/base/ascii_text.h"
#include "shared/diagnostics/operator_log_diagnostics.h"

namespace Varnel::Agent::Sync {
namespace {

using Shared::Base::EqualsIgnoreCase;
using Shared::Base::IsBlank;
using Shared::Base::ToLowerAscii;
using Shared::Base::Trim;
using Shared::Diagnostics::Error;
using Shared::Diagnostics::ErrorKind;
using Shared::Diagnostics::OperatorLogDiagnostics;

// Lower-cases both sides before searching, so "Client Certificate" matches "client certificate";
// an empty needle always matches.
bool ContainsIgnoreCase(std::string_view text, std::string_view needle) {
  return ToLowerAscii(text).find(ToLowerAscii(needle)) != std::string::npos;
}

}  // namespace

std::string CertificateSyncDiagnostics::DescribeConnectionAuthMode(std::string_view server_url) {
  if (server_url.size() >= 8 && EqualsIgnoreCase(server_url.substr(0, 5), "https") && server_url.substr(5, 3) == "://") {
    return "HTTPS with mutual TLS (client certificate on the TLS handshake)";
  }
  if (server_url.size() >= 7 && EqualsIgnoreCase(server_url.substr(0, 4), "http") && server_url.substr(4, 3) == "://") {
    return "plain HTTP (not supported; use https:// AgentPublicServerUrl from varnel.conf)";
  }
  // Also the answer for an empty URL or one shorter than seven characters.
  return "unknown ServerUrl scheme";
}

// Only 401, 403 and 404 get advice; any other status, 2xx included, takes the generic form, e.g.
// 500 and url u give "manifest request returned HTTP 500 from u".
std::string CertificateSyncDiagnostics::DescribeManifestHttpFailure(int status, std::string_view url) {
  switch (status) {
    case 401:
      return "varnel returned HTTP 401: client certificate not accepted (re-enroll or verify identity files under "
             "IdentityPath; ServerUrl must be https:// AgentPublicServerUrl, not the management HTTP port)";
    case 403:
      return "varnel returned HTTP 403: access denied (check that a policy in Varnel grants this agent its "
             "certificates)";
    case 404:
      return "manifest not found at " + std::string(url) +
             " (wrong ServerUrl? use the same base URL as enroll --server)";
    default:
      return "manifest request returned HTTP " + std::to_string(status) + " from " + std::string(url);
  }
}

// Matches words, not a status, so it recognises the 401 and 403 sentences built above and any
// message mentioning a client certificate in any case.
bool CertificateSyncDiagnostics::IsAuthenticationFailure(std::string_view message) {
  return message.find("HTTP 401") != std::string_view::npos || message.find("HTTP 403") != std::string_view::npos ||
         ContainsIgnoreCase(message, "client certificate");
}

std::string CertificateSyncDiagnostics::AppendApiErrorDetail(std::string_view message,
                                                             const std::optional<std::string>& error_text) {
  // A missing or blank detail leaves the message as is; "denied" with "no policy" gives "denied
  // (no policy)".
  if (!error_text || IsBlank(*error_text)) return std::string(message);
  return std::string(message) + " (" + *error_text + ")";
}

std::string CertificateSyncDiagnostics::DescribeCycleEndMessage(bool success, std::string_view message) {
  if (success) return "sync: complete; next run in 5 minutes";
  std::string text = IsAuthenticationFailure(message)
                         ? "sync: cycle ended without syncing certificates (authentication failed). "
                         : "sync: cycle ended without completing certificate sync. ";
  // A blank message is replaced by a pointer to earlier log lines, so the line never ends right
  // after the lead-in.
  text += IsBlank(message) ? std::string("See earlier sync log lines for details.") : std::string(message);
  text += " Next run in 5 minutes.";
  return text;
}

std::string CertificateSyncDiagnostics::DescribeHttpRequestFailure(const Error& failure) {
  return OperatorLogDiagnostics::DescribeNetworkFailure(failure);
}

std::string CertificateSyncDiagnostics::DescribeIssueFailure(const Error& failure) {
  // PKCS#11 failures (signing with a TPM key, say) reach operators only as
  // the TPM sentences, never with their operation words.
  ErrorKind kind = failure.Kind();
  if (kind == ErrorKind::kPkcs11) return Tpm::TpmPkcs11Availability::DescribePkcs11Failure(failure);
  // For these kinds the agent's own trimmed message is shown; a blank one, or one mentioning
  // "exception" in any case, falls through to the network wording.
  if (kind == ErrorKind::kInvalidState || kind == ErrorKind::kNotSupported || kind == ErrorKind::kArgument) {
    std::string_view message = Trim(failure.Message());
    if (!message.empty() && !ContainsIgnoreCase(message, "exception")) return std::string(message);
  }
  return OperatorLogDiagnostics::DescribeNetworkFailure(failure);
}

std::string CertificateSyncDiagnostics::DescribeIssueFailure(const std::exception& failure) {
  // Downcasting first lets an Error caught as std::exception keep its kind-based wording; any
  // other exception gets only the network description.
  if (const auto* error = dynamic_cast<const Error*>(&failure)) return DescribeIssueFailure(*error);
  return OperatorLogDiagnostics::DescribeNetworkFailure(failure);
}

bool CertificateSyncDiagnostics::IsTlsFailure(const Error& failure) {
  // Follows Inner() until null, so a TLS error wrapped under any number of other errors still
  // counts.
  for (const Error* current = &failure; current != nullptr; current = current->Inner()) {
    if (current->Kind() == ErrorKind::kTls) return true;
  }
  return false;
}

std::string CertificateSyncDiagnostics::DescribeTlsHandshakeHint(const Error& failure) {
  std::string detail = DescribeIssueFailure(failure);
  // The kind of failure decides, never its words: the agent's own refusals
  // ("Certificate name ... is not a valid DNS name") say "certificate" too.
  if (IsTlsFailure(failure)) detail += kTlsHint;
  return detail;
}

std::string CertificateSyncDiagnostics::DescribeTlsHandshakeHint(const std::exception& failure) {
  // A non-Error exception gets no TLS hint, since no kind can be checked.
  if (const auto* error = dynamic_cast<const Error*>(&failure)) return DescribeTlsHandshakeHint(*error);
  return OperatorLogDiagnostics::DescribeNetworkFailure(failure);
}

}  // namespace Varnel::Agent::Sync

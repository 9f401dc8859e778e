/*
 * Maps failed enrollment steps to operator sentences, using OperatorLogDiagnostics to classify
 * connection errors and TpmPkcs11Availability for PKCS#11 key errors.
 */
#include "agent/identity/agent_enrollment_diagnostics.h"

#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "shared/diagnostics/operator_log_diagnostics.h"

namespace Varnel::Agent::Identity {

using Shared::Diagnostics::OperatorLogDiagnostics;

std::string AgentEnrollmentDiagnostics::DescribeConnectionFailure(std::string_view server_url,
                                                                  const Shared::Diagnostics::Error& error) {
  const std::string url(server_url);
  const std::string example(kExampleServerUrl);
  // Tested first: a partial chain is also TLS-related, and this sentence replaces the generic
  // detail with the platform-CA explanation.
  if (OperatorLogDiagnostics::IsPartialChainFailure(error)) {
    return "Could not establish HTTPS to " + url +
           ". The Varnel agent listener uses a platform-CA server certificate (not a public CA). Use "
           "AgentPublicServerUrl from varnel.conf (e.g. " +
           example + "). If the problem persists, verify the service is listening on that port.";
  }
  const std::string detail = OperatorLogDiagnostics::DescribeNetworkFailure(error);
  // Compared against the exact phrase DescribeNetworkFailure gives for a refused connection.
  if (detail == "connection refused") {
    return "Could not connect to " + url + ". Check that Varnel is running and AgentTlsPort is open.";
  }
  if (!OperatorLogDiagnostics::IsTlsRelatedFailure(error, detail)) return "Could not reach " + url + ": " + detail;
  return "Could not establish HTTPS to " + url + ". " + detail + ". Use AgentPublicServerUrl from varnel.conf (e.g. " +
         example + "). If the problem persists, verify the service is listening on that port.";
}

std::string AgentEnrollmentDiagnostics::DescribeTpmKeyFailure(const std::exception& failure) {
  // Checked before the general Error branch so a PKCS#11 error gets its own sentence and not its
  // raw message.
  if (dynamic_cast<const Shared::Diagnostics::Pkcs11Error*>(&failure) != nullptr) {
    return Tpm::TpmPkcs11Availability::DescribePkcs11Failure(failure);
  }
  if (const auto* error = dynamic_cast<const Shared::Diagnostics::Error*>(&failure)) {
    if (error->Kind() == Shared::Diagnostics::ErrorKind::kInvalidState ||
        error->Kind() == Shared::Diagnostics::ErrorKind::kNotSupported) {
      return error->Message();
    }
  }
  // Every other failure, even one whose message mentions a permission problem, gets this fixed
  // sentence.
  return Tpm::kTpmCouldNotStartSentence;
}

}  // namespace Varnel::Agent::Identity

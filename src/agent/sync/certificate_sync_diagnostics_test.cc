// The sync's failure texts for failures that carry words an operator must
// never see: PKCS#11 failures become the TPM sentences (with the TLS hint
// only for a TLS failure), and an exception that is not one of the agent's
// errors never shows its own text.
#include "agent/sync/certificate_sync_diagnostics.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "agent/keys/tpm/pkcs11_exception.h"
#include "agent/keys/tpm/tpm_device_probe.h"
#include "agent/keys/tpm/tpm_pkcs11_availability.h"
#include "agent/keys/tpm/tpm_pkcs11_readiness.h"
#include "gtest/gtest.h"
#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Sync {
namespace {

using D = CertificateSyncDiagnostics;

TEST(CertificateSyncDiagnosticsTest, FailuresThatMustNotShowTheirOwnWords) {
  constexpr std::uint32_t kCkrPinIncorrect = 0xA0;
  struct Case {
    const char* what;
    std::shared_ptr<const std::exception> failure;
    std::string expected;
  } cases[] = {
      {"signing failed in the module", std::make_shared<Tpm::Pkcs11Exception>("sign", Tpm::kCkrGeneralError),
       Tpm::kTpmCouldNotStartSentence},
      {"token gone", std::make_shared<Tpm::Pkcs11Exception>("open_session", Tpm::kCkrTokenNotPresent),
       Tpm::kTpmDeviceAccessDeniedSentence},
      {"login refused", std::make_shared<Tpm::Pkcs11Exception>("login", kCkrPinIncorrect), Tpm::kTpmLoginFailedSentence},
      {"foreign exception", std::make_shared<std::runtime_error>("internal-detail"), "network request failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(D::DescribeIssueFailure(*c.failure), c.expected);
    EXPECT_EQ(D::DescribeTlsHandshakeHint(*c.failure), c.expected);
    // Through the Error overloads too, as the callers that catch the
    // agent's own errors use them.
    if (const auto* error = dynamic_cast<const Shared::Diagnostics::Error*>(c.failure.get())) {
      EXPECT_EQ(D::DescribeIssueFailure(*error), c.expected);
      EXPECT_EQ(D::DescribeTlsHandshakeHint(*error), c.expected);
    }
  }
}

}  // namespace
}  // namespace Varnel::Agent::Sync

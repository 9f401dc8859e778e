/*
 * Checks both diagnostics against fixed sentences, feeding connection errors nested the way a
 * failed HTTP send reports them and TPM failures of several error types.
 */
#include "agent/identity/agent_enrollment_diagnostics.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "agent/keys/tpm/tpm_pkcs11_availability.h"

namespace Varnel::Agent::Identity {
namespace {

using namespace Shared::Diagnostics;

// Nests a copy of the inner error in an HTTP request error, so the classifier has to look through
// that nesting.
HttpRequestError Wrap(const Error& inner) { return HttpRequestError("send failed", std::nullopt, inner.Clone()); }

TEST(AgentEnrollmentDiagnosticsTest, ConnectionFailureSentences) {
  const std::string url = "https://varnel.test:5443";
  // The shared tail of every HTTPS sentence, built from kExampleServerUrl.
  const std::string listener_hint =
      "Use AgentPublicServerUrl from varnel.conf (e.g. https://varnel.example.com:5443). If the problem persists, "
      "verify the service is listening on that port.";
  struct Case {
    std::shared_ptr<const Error> error;
    std::string expected;
  };
  // The first two are socket errors and get non-HTTPS sentences; the rest are TLS errors, and the
  // last is not wrapped at all, yet is still classified as TLS.
  const Case cases[] = {
      {Wrap(SocketError(SocketErrorKind::kConnectionRefused, "Connection refused")).Clone(),
       "Could not connect to " + url + ". Check that Varnel is running and AgentTlsPort is open."},
      {Wrap(SocketError(SocketErrorKind::kHostNotFound, "no such host")).Clone(),
       "Could not reach " + url + ": host not found"},
      {Wrap(TlsError("certificate verify failed: PartialChain")).Clone(),
       "Could not establish HTTPS to " + url +
           ". The Varnel agent listener uses a platform-CA server certificate (not a public CA). " + listener_hint},
      {Wrap(TlsError("The remote certificate is invalid")).Clone(),
       "Could not establish HTTPS to " + url + ". TLS handshake failed: server certificate not trusted. " +
           listener_hint},
      {TlsError("handshake").Clone(),
       "Could not establish HTTPS to " + url + ". TLS handshake failed. " + listener_hint},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentEnrollmentDiagnostics::DescribeConnectionFailure(url, *c.error), c.expected);
  }
}

// What enrollment tells the operator when the TPM could not make the
// identity key: a message that merely mentions a permission problem (a file
// of the token store, say) is no sign that the device itself is closed.
TEST(AgentEnrollmentDiagnosticsTest, TpmKeyFailureSentences) {
  const std::string could_not_start = Tpm::kTpmCouldNotStartSentence;
  const std::string device_access = Tpm::kTpmDeviceAccessDeniedSentence;
  struct Case {
    std::shared_ptr<const std::exception> failure;
    std::string expected;
  };
  // The PKCS#11 cases differ by operation and code; the third expects the could-not-start sentence
  // even though its text says "Permission denied".
  const Case cases[] = {
      {std::make_shared<Pkcs11Error>("login", 0xA0ul, "C_Login failed"), Tpm::kTpmLoginFailedSentence},
      {std::make_shared<Pkcs11Error>("sign", 0xE0ul, "C_Sign failed"), device_access},
      {std::make_shared<Pkcs11Error>("open session", 0x5ul, "Permission denied"), could_not_start},
      {std::make_shared<InvalidStateError>("TPM storage sentence."), "TPM storage sentence."},
      {std::make_shared<NotSupportedError>("TPM key storage supports RSA-2048 and RSA-4096 only in this release."),
       "TPM key storage supports RSA-2048 and RSA-4096 only in this release."},
      {std::make_shared<IoError>("open /var/lib/varnel-agent/tpm/pkcs11-store/x: Permission denied"), could_not_start},
      {std::make_shared<IoError>("read failed", std::make_shared<IoError>("Could not load tcti")), could_not_start},
      {std::make_shared<std::runtime_error>("Permission denied"), could_not_start},
  };
  for (const Case& c : cases) {
    // Streams the failure's text so a failing case can be told apart.
    EXPECT_EQ(AgentEnrollmentDiagnostics::DescribeTpmKeyFailure(*c.failure), c.expected) << c.failure->what();
  }
}

}  // namespace
}  // namespace Varnel::Agent::Identity

#include "agent/identity/agent_enrollment_diagnostics.h"

#include <gtest/gtest.h>

#include <memory>

namespace Varnel::Agent::Identity {
namespace {

using namespace Shared::Diagnostics;

HttpRequestError Wrap(const Error& inner) { return HttpRequestError("send failed", std::nullopt, inner.Clone()); }

TEST(AgentEnrollmentDiagnosticsTest, ConnectionFailureSentences) {
  const std::string url = "https://varnel.test:5443";
  const std::string listener_hint =
      "Use AgentPublicServerUrl from varnel.conf (e.g. https://varnel.example.com:5443). If the problem persists, "
      "verify the service is listening on that port.";
  struct Case {
    std::shared_ptr<const Error> error;
    std::string expected;
  };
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

}  // namespace
}  // namespace Varnel::Agent::Identity

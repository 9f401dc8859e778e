#include "agent/http/tls_client_setup.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Http {
namespace {

using Shared::Crypto::X509Certificate;
using Shared::Diagnostics::ArgumentError;
using Shared::Diagnostics::ErrorKind;

ServerCertificateCheck AcceptAll() {
  return [](const X509Certificate&, std::span<const X509Certificate>, const std::function<bool()>&) {
    return ServerCertificateVerdict{true, {}};
  };
}

// Unusable options are refused when the set-up is built, before any
// connection: a missing server check would accept any server.
TEST(TlsClientSetupTest, RefusesOptionsWithoutAServerCheckOrWithAKeylessClientCertificate) {
  EXPECT_THROW(TlsClientSetup(TlsClientOptions{}), ArgumentError);

  const auto root = Testing::TestCertificateAuthority::CreateRoot("Setup CA");
  TlsClientOptions keyless;
  keyless.server_check = AcceptAll();
  keyless.client_certificates.push_back(X509Certificate::FromPem(root.CertificatePem()));
  EXPECT_THROW(TlsClientSetup{std::move(keyless)}, ArgumentError);

  TlsClientOptions usable;
  usable.server_check = AcceptAll();
  usable.client_certificates.push_back(
      X509Certificate::FromPem(root.CertificatePem()).WithPrivateKeyPem(root.PrivateKeyPem()));
  usable.request_timeout = std::chrono::milliseconds(2500);
  const TlsClientSetup setup(std::move(usable));
  EXPECT_EQ(setup.Options().request_timeout, std::chrono::milliseconds(2500));
}

// Without a refusal by the check, a TLS-level failure names the server and
// the reason, and a failure of the connection itself is left to the caller.
TEST(TlsClientSetupTest, HandshakeFailuresAndDurationsReadAsOperatorSentences) {
  TlsClientOptions options;
  options.server_check = AcceptAll();
  const TlsClientSetup setup(std::move(options));
  const auto failure = setup.HandshakeFailure("server.test:443", true, "wrong version number");
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->Kind(), ErrorKind::kTls);
  EXPECT_EQ(failure->Message(), "The TLS handshake with server.test:443 failed: wrong version number.");
  EXPECT_EQ(setup.HandshakeFailure("server.test:443", false, "reset"), nullptr);

  struct Case {
    std::chrono::milliseconds duration;
    const char* text;
  } cases[] = {{std::chrono::milliseconds(10000), "10 seconds"},
               {std::chrono::milliseconds(1500), "1500 ms"},
               {std::chrono::milliseconds(0), "0 seconds"}};
  for (const Case& c : cases) EXPECT_EQ(TlsClientSetup::DescribeDuration(c.duration), c.text);
}

}  // namespace
}  // namespace Varnel::Agent::Http

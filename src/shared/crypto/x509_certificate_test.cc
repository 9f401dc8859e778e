#include "shared/crypto/x509_certificate.h"

#include <gtest/gtest.h>

#include <string>

#include "shared/crypto/crypto_error.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/test_pki.h"

namespace Varnel::Shared::Crypto {
namespace {

using Testing::TestCertificateAuthority;
using Testing::TestCertificateOptions;

TEST(X509CertificateTest, RoundTripsAndReadsFields) {
  const auto ca = TestCertificateAuthority::CreateRoot("Test Root");
  auto options = TestCertificateOptions::Server("host.test", {"host.test"});
  options.not_before_offset = std::chrono::hours(-2);
  options.not_after_offset = std::chrono::hours(10);
  const auto issued = ca.Issue(options);
  const auto before = std::chrono::system_clock::now();

  const X509Certificate cert = X509Certificate::FromPem(issued.certificate_pem);
  EXPECT_FALSE(cert.HasPrivateKey());
  EXPECT_EQ(cert.ToPem(), issued.certificate_pem);
  EXPECT_EQ(X509Certificate::FromDer(cert.ToDer()), cert);
  EXPECT_EQ(cert.SubjectName(), "CN=host.test,O=Varnel Test");
  EXPECT_EQ(cert.IssuerName(), ca.SubjectName());
  EXPECT_EQ(cert.SubjectCommonName(), "host.test");
  EXPECT_NEAR(std::chrono::duration<double>(cert.NotAfter() - before).count(), 10 * 3600, 120);
  EXPECT_NEAR(std::chrono::duration<double>(before - cert.NotBefore()).count(), 2 * 3600, 120);
  EXPECT_EQ(cert.Sha1ThumbprintHex().size(), 40u);
  EXPECT_FALSE(cert.SerialNumberHex().empty());

  const X509Certificate joined = cert.WithPrivateKeyPem(issued.private_key_pem);
  EXPECT_TRUE(joined.HasPrivateKey());
  EXPECT_NE(joined.NativePrivateKey(), nullptr);
  EXPECT_EQ(joined, cert);
  EXPECT_EQ(joined.PublicKeySpkiDer(), cert.PublicKeySpkiDer());
  const X509Certificate copy = joined;  // shares the same objects
  EXPECT_EQ(copy.NativeHandle(), joined.NativeHandle());
  EXPECT_FALSE(joined.WithoutPrivateKey().HasPrivateKey());
  EXPECT_NE(X509Certificate::FromPem(ca.CertificatePem()), cert);
}

TEST(X509CertificateTest, RejectsBadInput) {
  const auto ca = TestCertificateAuthority::CreateRoot("Test Root");
  const auto issued = ca.Issue(TestCertificateOptions::Server("a.test"));
  const auto other = ca.Issue(TestCertificateOptions::Server("b.test"));
  const X509Certificate cert = X509Certificate::FromPem(issued.certificate_pem);

  EXPECT_THROW(X509Certificate::FromPem("not a certificate"), CryptographicError);
  std::vector<std::uint8_t> der = cert.ToDer();
  der.push_back(0);
  EXPECT_THROW(X509Certificate::FromDer(der), CryptographicError);
  EXPECT_THROW(cert.WithPrivateKeyPem(other.private_key_pem), CryptographicError);
  EXPECT_THROW(cert.WithPrivateKeyPem("garbage"), CryptographicError);
  // An encrypted key fails at once instead of asking for a passphrase.
  EXPECT_THROW(cert.WithPrivateKeyPem("-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIBvTBXBgkqhkiG9w0BBQ0wSjAp\n"
                                      "-----END ENCRYPTED PRIVATE KEY-----\n"),
               CryptographicError);

  const X509Certificate empty;
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(empty.HasPrivateKey());
  EXPECT_THROW(empty.ToDer(), Diagnostics::InvalidStateError);
  EXPECT_EQ(empty, X509Certificate());
}

}  // namespace
}  // namespace Varnel::Shared::Crypto

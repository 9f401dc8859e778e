/*
 * Table-driven tests of the platform CA validator against certificates minted by the test PKI
 * helper. A root named like the platform CA and an unrelated root are made once per suite and
 * released afterwards; each case parses its own certificates from PEM. The tables cover chain
 * building and validity periods, impostor CAs sharing the anchor's subject, and host matching over
 * SAN DNS, SAN IP and common names. They also cover extended-key-usage restrictions and argument
 * errors.
 */
#include "shared/crypto/platform_ca_chain_validator.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shared/diagnostics/errors.h"
#include "testing/support/test_pki.h"

namespace Varnel::Shared::Crypto {
namespace {

using Testing::TestCertificateAuthority;
using Testing::TestCertificateOptions;
using Testing::TestKeyUsage;

X509Certificate Parse(const std::string& pem) { return X509Certificate::FromPem(pem); }

class PlatformCaChainValidatorTest : public ::testing::Test {
 protected:
  // Both roots are created once and shared by every test; TearDownTestSuite resets them so they
  // end with the suite.
  static void SetUpTestSuite() {
    root_.emplace(TestCertificateAuthority::CreateRoot("Varnel Platform CA"));
    other_root_.emplace(TestCertificateAuthority::CreateRoot("Some Other CA"));
  }
  static void TearDownTestSuite() {
    root_.reset();
    other_root_.reset();
  }
  // A freshly parsed copy of the platform root, the trust anchor of most cases.
  static X509Certificate Root() { return Parse(root_->CertificatePem()); }

  static std::optional<TestCertificateAuthority> root_;
  static std::optional<TestCertificateAuthority> other_root_;
};

std::optional<TestCertificateAuthority> PlatformCaChainValidatorTest::root_;
std::optional<TestCertificateAuthority> PlatformCaChainValidatorTest::other_root_;

TEST_F(PlatformCaChainValidatorTest, ChainTable) {
  const auto server = TestCertificateOptions::Server("server.test", {"server.test"});
  const TestCertificateAuthority intermediate = root_->CreateIntermediate("Varnel Issuing CA");
  const TestCertificateAuthority expired_intermediate =
      root_->CreateIntermediate("Varnel Old CA", std::chrono::hours(-1));
  // Per the case names below, the first impostor is self-signed and the second is issued by the
  // other root. The third, same_subject, is issued by the platform root.
  const TestCertificateAuthority impostor = TestCertificateAuthority::CreateImpostorOf(*root_);
  const TestCertificateAuthority signed_impostor = TestCertificateAuthority::CreateImpostorOf(*root_, &*other_root_);
  // Signed by the platform CA itself: a real chain, but a certificate with the
  // anchor's own subject may never act as an intermediate.
  const TestCertificateAuthority same_subject = TestCertificateAuthority::CreateImpostorOf(*root_, &*root_);
  // Without an equal subject, the impostor cases would fail on a plain name mismatch and prove
  // nothing about the subject filter.
  ASSERT_EQ(impostor.SubjectName(), root_->SubjectName());

  // Copies of the server options that differ only in validity: one expired, and one valid from 24
  // to 48 hours ahead, so not yet valid.
  auto expired = server;
  expired.Expired();
  auto not_yet_valid = server;
  not_yet_valid.not_before_offset = std::chrono::hours(24);
  not_yet_valid.not_after_offset = std::chrono::hours(48);

  struct Case {
    const char* name;
    std::string leaf_pem;
    std::vector<std::string> chain_pems;
    std::optional<std::string> anchor_pem;  // default: the platform root
    bool expected;
  };
  // In the second row, the leaf is also sent inside the chain, as a server sends it; the validator
  // treats it as one more untrusted certificate.
  const std::string by_intermediate = intermediate.Issue(server).certificate_pem;
  // by_intermediate fails without its intermediate but passes when that intermediate is the
  // anchor, which shows partial-chain anchoring. same_subject fails although it was really issued
  // by the root, because the subject filter drops it from the intermediates.
  const std::vector<Case> cases = {
      {"issued by the platform CA", root_->Issue(server).certificate_pem, {}, std::nullopt, true},
      {"through an intermediate the server sends", by_intermediate, {by_intermediate, intermediate.CertificatePem()},
       std::nullopt, true},
      {"intermediate not sent", by_intermediate, {by_intermediate}, std::nullopt, false},
      {"platform CA that is itself an intermediate", by_intermediate, {}, intermediate.CertificatePem(), true},
      {"issued by another CA", other_root_->Issue(server).certificate_pem, {other_root_->CertificatePem()},
       std::nullopt, false},
      {"expired", root_->Issue(expired).certificate_pem, {}, std::nullopt, false},
      {"not yet valid", root_->Issue(not_yet_valid).certificate_pem, {}, std::nullopt, false},
      {"expired intermediate", expired_intermediate.Issue(server).certificate_pem,
       {expired_intermediate.CertificatePem()}, std::nullopt, false},
      {"self-signed impostor with the platform CA's subject", impostor.Issue(server).certificate_pem,
       {impostor.CertificatePem()}, std::nullopt, false},
      {"impostor with the platform CA's subject issued by another CA", signed_impostor.Issue(server).certificate_pem,
       {signed_impostor.CertificatePem(), other_root_->CertificatePem()}, std::nullopt, false},
      {"intermediate with the platform CA's subject issued by the platform CA",
       same_subject.Issue(server).certificate_pem, {same_subject.CertificatePem()}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<X509Certificate> chain;
    for (const std::string& pem : c.chain_pems) chain.push_back(Parse(pem));
    // A row without anchor_pem is checked against the platform root.
    const X509Certificate anchor = c.anchor_pem ? Parse(*c.anchor_pem) : Root();
    const X509Certificate leaf = Parse(c.leaf_pem);
    // Every leaf here names server.test and uses the server profile, so the chain alone decides
    // both calls and they must agree.
    EXPECT_EQ(PlatformCaChainValidator::ValidateCertificateChainsToCa(leaf, anchor, chain), c.expected);
    EXPECT_EQ(PlatformCaChainValidator::ValidateServerCertificate(leaf, anchor, "server.test", chain), c.expected);
  }
}

TEST_F(PlatformCaChainValidatorTest, HostNameTable) {
  struct Case {
    const char* name;
    std::string common_name;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string host;
    bool expected;
  };
  // In the IP rows, addresses compare as bytes, so "0:0:0:0:0:0:0:1" and "[::1]" both become the
  // same 16 bytes. A DNS entry spelled like an address still matches as text.
  const std::vector<Case> cases = {
      {"SAN DNS", "", {"server.test"}, {}, "server.test", true},
      {"SAN DNS in another letter case", "", {"Server.TEST"}, {}, "server.test", true},
      {"SAN DNS other name", "", {"server.test"}, {}, "other.test", false},
      {"host with blanks around it", "", {"server.test"}, {}, "  server.test ", true},
      {"second SAN DNS", "", {"a.test", "server.test"}, {}, "server.test", true},
      {"SAN IPv4", "", {}, {"127.0.0.1"}, "127.0.0.1", true},
      {"SAN IPv4 other address", "", {}, {"127.0.0.1"}, "127.0.0.2", false},
      {"SAN IPv6 with brackets", "", {}, {"::1"}, "[::1]", true},
      {"SAN IPv6 without brackets", "", {}, {"::1"}, "::1", true},
      {"SAN IPv6 long form", "", {}, {"0:0:0:0:0:0:0:1"}, "[::1]", true},
      {"SAN IP does not name a DNS host", "", {}, {"127.0.0.1"}, "localhost", false},
      {"SAN DNS spelled like the address", "", {"127.0.0.1"}, {}, "127.0.0.1", true},
      {"wildcard does not cover the domain", "", {"*.example.test"}, {}, "api.example.test", false},
      {"wildcard matches only itself", "", {"*.example.test"}, {}, "*.example.test", true},
      {"CN without SAN", "server.test", {}, {}, "SERVER.test", true},
      {"CN IP without SAN", "127.0.0.1", {}, {}, "127.0.0.1", true},
      {"CN ignored when a SAN exists", "server.test", {"other.test"}, {}, "server.test", false},
      {"CN ignored when only a SAN IP exists", "server.test", {}, {"127.0.0.1"}, "server.test", false},
      {"neither SAN nor CN", "", {}, {}, "server.test", false},
  };
  const X509Certificate root = Root();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own leaf from the platform root, so the chain always holds and only the
    // host decides the result.
    const X509Certificate leaf = Parse(root_->Issue(TestCertificateOptions::Server(c.common_name, c.dns, c.ips)).certificate_pem);
    EXPECT_EQ(PlatformCaChainValidator::ValidateServerCertificate(leaf, root, c.host), c.expected);
  }
}

TEST_F(PlatformCaChainValidatorTest, CertificateRestrictedToOtherUsesIsNotAServer) {
  const X509Certificate root = Root();
  struct Case {
    TestKeyUsage usage;
    bool expected;
  };
  // Only the clientAuth-only certificate is refused. A serverAuth certificate, one with both
  // usages, and one without the extension all pass. The chain check passes every time, since it
  // requires no usage.
  for (const Case& c : {Case{TestKeyUsage::kClientAuth, false}, Case{TestKeyUsage::kServerAuth, true},
                        Case{TestKeyUsage::kServerAndClientAuth, true}, Case{TestKeyUsage::kNone, true}}) {
    SCOPED_TRACE(static_cast<int>(c.usage));
    // A client-profile certificate given a server.test DNS name passes the chain and host checks,
    // so its usage alone decides.
    auto options = TestCertificateOptions::Client("0b5a3f4e-8f7e-4c1a-9d7b-2f3e4a5b6c7d", "server.test");
    options.dns_names = {"server.test"};
    options.key_usage = c.usage;
    options.key_type = Testing::TestKeyType::kEcP256;
    const X509Certificate leaf = Parse(root_->Issue(options).certificate_pem);
    EXPECT_TRUE(PlatformCaChainValidator::ValidateCertificateChainsToCa(leaf, root));
    EXPECT_EQ(PlatformCaChainValidator::ValidateServerCertificate(leaf, root, "server.test"), c.expected);
  }
}

TEST_F(PlatformCaChainValidatorTest, EnrolledAgentCertificateIsRefusedAsServer) {
  // The identity CA sits under the platform CA, so an agent's certificate
  // chains to the trust anchor; its clientAuth usage must still refuse it.
  const TestCertificateAuthority identity_ca = root_->CreateIntermediate("Varnel Identity CA");
  auto options = TestCertificateOptions::Client("0b5a3f4e-8f7e-4c1a-9d7b-2f3e4a5b6c7d", "server.test");
  options.key_type = Testing::TestKeyType::kEcP256;
  const X509Certificate agent = Parse(identity_ca.Issue(options).certificate_pem);
  // The chain holds the agent certificate and its issuer, as a peer would send them.
  const std::vector<X509Certificate> chain = {agent, Parse(identity_ca.CertificatePem())};
  EXPECT_TRUE(PlatformCaChainValidator::ValidateCertificateChainsToCa(agent, Root(), chain));
  // Chain and host both pass, so the false result below can come only from the clientAuth usage.
  EXPECT_TRUE(PlatformCaChainValidator::HostMatchesCertificate(agent, "server.test"));
  EXPECT_FALSE(PlatformCaChainValidator::ValidateServerCertificate(agent, Root(), "server.test", chain));
}

TEST_F(PlatformCaChainValidatorTest, MissingArgumentsAreArgumentErrors) {
  const X509Certificate root = Root();
  const X509Certificate leaf = Parse(root_->Issue(TestCertificateOptions::Server("s", {"s"})).certificate_pem);
  // The exact message is checked here; the two cases below check only the exception type.
  try {
    PlatformCaChainValidator::ValidateServerCertificate(leaf, root, "  ");
    FAIL() << "blank host accepted";
  } catch (const Diagnostics::ArgumentError& e) {
    EXPECT_STREQ(e.what(), "expectedHost is required.");
  }
  // Default-constructed certificates reach the empty-leaf and empty-anchor checks, which throw
  // before any OpenSSL call.
  EXPECT_THROW(PlatformCaChainValidator::ValidateCertificateChainsToCa(X509Certificate(), root),
               Diagnostics::ArgumentError);
  EXPECT_THROW(PlatformCaChainValidator::ValidateCertificateChainsToCa(leaf, X509Certificate()),
               Diagnostics::ArgumentError);
}

}  // namespace
}  // namespace Varnel::Shared::Crypto

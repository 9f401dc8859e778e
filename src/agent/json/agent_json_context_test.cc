/*
 * Pins the exact bytes of each serialized request against hand-written JSON. The expected text
 * covers nulls for absent values, escaping, non-ASCII text, and the error or fallback for
 * out-of-range enumerations. The tests share kCsr and its JSON form, so the CSR's line feeds
 * appear as escaped \n in the expected text.
 */
#include "agent/json/agent_json_context.h"

#include <gtest/gtest.h>

#include "shared/diagnostics/errors.h"

namespace Varnel::Agent::Json {
namespace {

using Http::AgentCertificateIssueRequest;
using Http::AgentCredentialRenewRequest;
using Http::AgentCredentialRotateRequest;
using Http::AgentCsrSubjectOverrideRequest;
using Http::AgentEnrollRequest;
using Http::AgentRecordIssueDenialRequest;
using Shared::Keys::AgentIdentityCustodyProfileKind;
using Shared::Keys::CertificateKeyAlgorithmKind;

constexpr char kCsr[] = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/a=\n-----END CERTIFICATE REQUEST-----\n";
// The raw string holds the CSR as JSON text: each line feed becomes the two characters \n, while
// '+', '/' and '=' are not escaped.
constexpr char kCsrJson[] = R"("-----BEGIN CERTIFICATE REQUEST-----\nMIIB+/a=\n-----END CERTIFICATE REQUEST-----\n")";
constexpr char kFingerprint[] = "0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0";

TEST(AgentJsonContextTest, EnrollRequestGoldenBytes) {
  // Aggregate order is token, CSR, custody profile, fingerprint, node fingerprint, matching the
  // key order written.
  AgentEnrollRequest request{"tok-123", kCsr, AgentIdentityCustodyProfileKind::SoftwareSealed, kFingerprint, "node-fp"};
  EXPECT_EQ(AgentJsonContext::Serialize(request),
            std::string(R"({"token":"tok-123","csr_pem":)") + kCsrJson +
                R"(,"custody_profile":"software_sealed","public_key_fingerprint_sha256":")" + kFingerprint +
                R"(","node_fingerprint":"node-fp"})");
  // Clearing the profile keeps the key and writes null in its place.
  request.CustodyProfile.reset();
  EXPECT_EQ(AgentJsonContext::Serialize(request),
            std::string(R"({"token":"tok-123","csr_pem":)") + kCsrJson +
                R"(,"custody_profile":null,"public_key_fingerprint_sha256":")" + kFingerprint +
                R"(","node_fingerprint":"node-fp"})");
}

TEST(AgentJsonContextTest, CredentialRequestsGoldenBytes) {
  EXPECT_EQ(AgentJsonContext::Serialize(AgentCredentialRenewRequest{kCsr}),
            std::string(R"({"csr_pem":)") + kCsrJson + "}");
  EXPECT_EQ(AgentJsonContext::Serialize(
                AgentCredentialRotateRequest{kCsr, AgentIdentityCustodyProfileKind::TpmBacked, kFingerprint}),
            std::string(R"({"csr_pem":)") + kCsrJson + R"(,"custody_profile":"tpm_backed",)" +
                R"("public_key_fingerprint_sha256":")" + kFingerprint + R"("})");
}

TEST(AgentJsonContextTest, UnknownCustodyProfileIsNotWritten) {
  // 7 is outside the two profile values, so serialization must throw JsonError with this exact
  // message.
  const AgentCredentialRotateRequest request{kCsr, static_cast<AgentIdentityCustodyProfileKind>(7), kFingerprint};
  try {
    AgentJsonContext::Serialize(request);
    FAIL() << "unknown custody profile written";
  } catch (const Shared::Diagnostics::JsonError& e) {
    EXPECT_STREQ(e.what(), "unknown custody profile.");
  }
}

TEST(AgentJsonContextTest, IssueRequestGoldenBytes) {
  // A server-generated key: no CSR and no overrides, so both keys are null, and RSA4096 is written
  // as "rsa_4096".
  const AgentCertificateIssueRequest server_key{"www.example.test", std::nullopt, true,
                                                CertificateKeyAlgorithmKind::RSA4096, std::nullopt};
  EXPECT_EQ(AgentJsonContext::Serialize(server_key),
            R"({"primary_dns_name":"www.example.test","csr_pem":null,"generate_key_on_server":true,)"
            R"("key_algorithm":"rsa_4096","csr_subject_overrides":null})");

  AgentCsrSubjectOverrideRequest overrides;
  // Quotes are escaped in the output, while '&', '<' and '>' pass through unchanged.
  overrides.Organization = "Example \"Co\" & <Sons>";
  const AgentCertificateIssueRequest agent_key{"api.example.test", std::string(kCsr), false,
                                               CertificateKeyAlgorithmKind::ECDSAP384, overrides};
  EXPECT_EQ(AgentJsonContext::Serialize(agent_key),
            std::string(R"({"primary_dns_name":"api.example.test","csr_pem":)") + kCsrJson +
                R"(,"generate_key_on_server":false,"key_algorithm":"ecdsa_p384","csr_subject_overrides":)"
                R"({"organization":"Example \"Co\" & <Sons>","organizational_unit":null,"locality":null,)"
                R"("state":null,"country":null,"common_name":null}})");

  // 99 is not a known algorithm, so the converter writes the fallback "either" instead of
  // throwing.
  const AgentCertificateIssueRequest odd_algorithm{"a.test", std::nullopt, true,
                                                   static_cast<CertificateKeyAlgorithmKind>(99), std::nullopt};
  EXPECT_NE(AgentJsonContext::Serialize(odd_algorithm).find(R"("key_algorithm":"either")"), std::string::npos);
}

TEST(AgentJsonContextTest, OverrideAndDenialGoldenBytes) {
  const AgentCsrSubjectOverrideRequest all{"O", "OU", "Zürich", "ZH", "CH", "cn.test"};
  EXPECT_EQ(AgentJsonContext::Serialize(all),
            R"({"organization":"O","organizational_unit":"OU","locality":"Zürich","state":"ZH",)"
            R"("country":"CH","common_name":"cn.test"})");
  // The input holds a real tab; the expected raw string holds backslash-t, the JSON escape for it.
  EXPECT_EQ(AgentJsonContext::Serialize(AgentRecordIssueDenialRequest{"db.example.test", "TPM required.\tNo TPM."}),
            R"({"primary_dns_name":"db.example.test","deny_reason":"TPM required.\tNo TPM."})");
}

TEST(AgentJsonContextTest, EqualRecordsGiveIdenticalBytes) {
  const AgentEnrollRequest a{"t", kCsr, std::nullopt, kFingerprint, "n"};
  const AgentEnrollRequest b{"t", kCsr, std::nullopt, kFingerprint, "n"};
  // Equal records are compared first, so the byte check is known to start from identical input.
  EXPECT_EQ(a, b);
  EXPECT_EQ(AgentJsonContext::Serialize(a), AgentJsonContext::Serialize(b));
}

}  // namespace
}  // namespace Varnel::Agent::Json

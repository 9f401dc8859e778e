/*
 * Checks the enrollment option parser and the enrollment wire formats against fixed inputs. The
 * option cases trace how Parse skips unknown and case-different names, keeps the last repeated
 * value and drops a trailing option that has no value. The format cases cover the CSR PEM round
 * trip, the node fingerprint, the operator message of an error answer and the exact property names
 * of the enroll answer. Every expected value follows from the rules stated in the two headers.
 */
#include "agent/identity/agent_enrollment_formats.h"

#include <gtest/gtest.h>

#include "agent/identity/agent_enrollment_options.h"
#include "shared/diagnostics/errors.h"
#include "testing/support/test_pki.h"

namespace Varnel::Agent::Identity {
namespace {

using Shared::Diagnostics::InvalidStateError;
using Shared::Diagnostics::JsonError;

TEST(AgentEnrollmentOptionsTest, ParsesExactOptionsAndIgnoresTheRest) {
  // "--Token" differs only in case, so it and "x" are skipped one by one like "stray". The later
  // "--token t2" overwrites "t1", and the final "--config-path" has nothing after it.
  const std::vector<std::string> args = {"--server", "https://h/", "--Token", "x",      "stray",
                                         "--token",  "t1",         "--token", "t2",     "--key-custody",
                                         "tpm",      "--cert-out", "/a/b/c.pem", "--config-path"};
  const auto options = AgentEnrollmentOptions::Parse(args);
  EXPECT_EQ(options.Server, "https://h/");
  EXPECT_EQ(options.Token, "t2");
  EXPECT_EQ(options.KeyCustody, "tpm");
  EXPECT_FALSE(options.ConfigPath.has_value());  // no value after it
  // Only --cert-out is given, so its parent "/a/b" is the directory.
  EXPECT_EQ(options.OutputDirectory(), "/a/b");
  // Surrounding blanks and the trailing CR LF are removed, leaving "/x/y".
  EXPECT_EQ(NormalizeOutputPath("  /x/y\r\n "), "/x/y");
}

TEST(AgentEnrollmentOptionsTest, OutputDirectoryTakesFirstGivenOfCertKeyCa) {
  const std::vector<std::string> args = {"--ca-out", "/ca/ca.pem", "--key-out", "/key/k.pem", "--cert-out", " "};
  // --cert-out holds only a blank, so it counts as not given. The lookup order is cert, key, ca,
  // whatever order the command line used, so "/key" wins over "/ca".
  EXPECT_EQ(AgentEnrollmentOptions::Parse(args).OutputDirectory(), "/key");
}

TEST(AgentEnrollmentFormatsTest, CsrDerRoundTripsThroughPem) {
  const Testing::TestCsr csr = Testing::MakeTestCsr("varnel-agent");
  std::string crlf;
  // Every "\n" becomes "\r\n\r\n", so the parser must accept CR line ends and blank lines inside
  // the body.
  for (char c : csr.csr_pem) {
    if (c == '\n') crlf += "\r\n\r\n";
    else crlf += c;
  }
  EXPECT_EQ(AgentEnrollmentFormats::ParseCsrDer(crlf), csr.csr_der);
  // A plain CERTIFICATE block is not a CERTIFICATE REQUEST, so nothing is collected and the parser
  // throws.
  EXPECT_THROW(AgentEnrollmentFormats::ParseCsrDer("-----BEGIN CERTIFICATE-----\nAAAA\n"), InvalidStateError);

  const std::string pem = AgentEnrollmentFormats::ToPem(csr.csr_der, "CERTIFICATE REQUEST");
  EXPECT_EQ(AgentEnrollmentFormats::ParseCsrDer(pem), csr.csr_der);
  // ToPem adds no line break after the END line.
  EXPECT_EQ(pem.back(), '-');
  // Every line, including the BEGIN and END lines, stays within 64 characters.
  for (std::size_t start = 0, end; (end = pem.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 64u);
  }
}

TEST(AgentEnrollmentFormatsTest, NodeFingerprintIsSha256OrUnknown) {
  // This is the standard SHA-256 test vector for "abc", in lower-case hex.
  EXPECT_EQ(AgentEnrollmentFormats::ComputeNodeFingerprint([] { return std::string("abc"); }),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(AgentEnrollmentFormats::ComputeNodeFingerprint([]() -> std::string { throw InvalidStateError("no"); }),
            "unknown");
}

TEST(AgentEnrollmentFormatsTest, ApiErrorMessageTable) {
  struct Case {
    std::string body;
    std::optional<std::string> message;
  };
  // 6 + 494 = 500 characters, well over the 200-character cut.
  const std::string long_html = "<html>" + std::string(494, 'x');
  const Case cases[] = {
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {R"({"error":"  Token expired.  "})", "Token expired."},
      {R"({"error":" ","title":"Forbidden"})", "Forbidden"},
      {R"({"error":null,"title":null,"detail":"d"})", R"({"error":null,"title":null,"detail":"d"})"},
      {"  plain text  ", "plain text"},
      {long_html, long_html.substr(0, 200) + "..."},
      {std::string(200, 'y'), std::string(200, 'y')},
  };
  // Null "error" and "title" fall back to the whole trimmed body. Exactly 200 characters are kept
  // as they are, without "...".
  for (const Case& c : cases) {
    EXPECT_EQ(AgentEnrollmentFormats::TryReadApiErrorFromBody(c.body), c.message) << c.body;
  }
  // A JSON array is not an object, so it throws instead of falling back to the text.
  EXPECT_THROW(AgentEnrollmentFormats::TryReadApiErrorFromBody("[1,2]"), JsonError);
  // A number in "error" is neither a string nor null.
  EXPECT_THROW(AgentEnrollmentFormats::TryReadApiErrorFromBody(R"({"error":5})"), JsonError);
}

TEST(AgentEnrollmentFormatsTest, EnrollResponseReadsExactNames) {
  const auto response = AgentEnrollmentFormats::ParseEnrollResponse(
      R"({"clientId":"{6F9619FF-8B86-D011-B42D-00C04FC964FF}","clientCertificatePem":"C","caChainPem":null})");
  // The braced upper-case GUID comes back in lower case without braces, and the null "caChainPem"
  // becomes empty text.
  EXPECT_EQ(response.ClientId, "6f9619ff-8b86-d011-b42d-00c04fc964ff");
  EXPECT_EQ(response.ClientCertificatePem, "C");
  EXPECT_EQ(response.CaChainPem, "");
  // A non-string "clientId" is simply dropped, not treated as an error.
  EXPECT_FALSE(AgentEnrollmentFormats::ParseEnrollResponse(
                   R"({"clientId":42,"clientCertificatePem":"C","caChainPem":"A"})")
                   .ClientId.has_value());
  // "ClientCertificatePem" with a capital C does not match the exact name, so the required
  // property counts as missing.
  EXPECT_THROW(AgentEnrollmentFormats::ParseEnrollResponse(R"({"ClientCertificatePem":"C","caChainPem":"A"})"),
               JsonError);
  EXPECT_THROW(AgentEnrollmentFormats::ParseEnrollResponse("not json"), JsonError);
}

}  // namespace
}  // namespace Varnel::Agent::Identity

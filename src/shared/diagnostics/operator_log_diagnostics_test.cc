/*
 * Table-driven checks of DescribeNetworkFailure over hand-built error chains, plus direct checks
 * of the TLS classifiers, root-cause lookup, vocabulary filters and HTTP message mapping. Small
 * helpers build HTTP errors with an optional inner error, socket errors by kind and TLS errors by
 * message. Socket kinds are also derived from errno and getaddrinfo codes through SocketError's
 * own converters, which ties those converters to the expected phrases.
 */
#include "shared/diagnostics/operator_log_diagnostics.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Shared::Diagnostics {
namespace {

using Ptr = std::shared_ptr<const Error>;

Ptr Http(std::string message, Ptr inner = nullptr) {
  return std::make_shared<HttpRequestError>(std::move(message), std::nullopt, std::move(inner));
}
// The message is fixed, so only the kind can decide the phrase.
Ptr Socket(SocketErrorKind kind) { return std::make_shared<SocketError>(kind, "socket failure"); }
Ptr Tls(std::string message) { return std::make_shared<TlsError>(std::move(message)); }

TEST(OperatorLogDiagnosticsTest, ErrorChainsTable) {
  struct Case {
    const char* name;
    Ptr chain;
    std::string expected;
  };
  // Notable rows: "refused server certificate" matches on "remote certificate" in the TLS root,
  // whatever the outer SSL wording says. "incomplete chain" shows that "partialchain" matches in
  // lower case. "inner of another kind" shows that the HTTP message is ignored once an inner error
  // exists.
  const std::vector<Case> cases = {
      {"refused socket", Http("send failed", Socket(SocketError::KindFromErrno(ECONNREFUSED))), "connection refused"},
      {"refused in the HTTP message", Http("Connection refused (127.0.0.1:8443)"), "connection refused"},
      {"socket time-out", Http("send failed", Socket(SocketError::KindFromErrno(ETIMEDOUT))), "connection timed out"},
      {"name resolution", Http("send failed", Socket(SocketError::KindFromGaiError(EAI_NONAME))), "host not found"},
      {"unreachable", Http("send failed", Socket(SocketError::KindFromErrno(ENETUNREACH))), "network unreachable"},
      {"other socket error", Http("send failed", Socket(SocketErrorKind::kConnectionReset)),
       "network connection failed"},
      {"refused server certificate",
       Http("The SSL connection could not be established.",
            Tls("The remote certificate was rejected by the platform CA check.")),
       "TLS handshake failed: server certificate not trusted"},
      {"incomplete chain", Http("send failed", Tls("certificate verify failed: partialchain")),
       "server certificate chain incomplete (platform CA may be missing or outdated)"},
      {"other TLS failure", Http("send failed", Tls("sslv3 alert handshake failure")), "TLS handshake failed"},
      {"time-out root", Http("send failed", std::make_shared<TimeoutError>("The request took longer than 10 s.")),
       "request timed out"},
      {"time-out under a socket-free chain", std::make_shared<TimeoutError>("deadline"), "request timed out"},
      {"I/O root", Http("send failed", std::make_shared<IoError>("Unexpected end of stream.")), "network I/O failed"},
      {"status-only message", Http("Response status code does not indicate success: 503 (Service Unavailable)."),
       "Response status code does not indicate success: 503 (Service Unavailable)."},
      {"unknown host message", Http("Name or service not known (varnel.invalid:443)"), "host not found"},
      {"time-out message", Http("The operation has timed out."), "request timed out"},
      {"generic sending message", Http("An error occurred while sending the request."), "network request failed"},
      {"SSL message", Http("The SSL connection could not be established, see inner."), "network request failed"},
      {"exception wording", Http("See the InnerException for details."), "network request failed"},
      {"blank message", Http("   "), "network request failed"},
      {"inner of another kind", Http("Connection refused", std::make_shared<JsonError>("bad json")),
       "network request failed"},
      {"nested HTTP failures", Http("outer", Http("middle", Socket(SocketErrorKind::kConnectionRefused))),
       "connection refused"},
      {"nested HTTP failure without inner", Http("outer", Http("The request timeout elapsed.")), "request timed out"},
      {"agent error inside HTTP", Http("send failed", std::make_shared<InvalidStateError>("Agent identity certificate is missing.")),
       "Agent identity certificate is missing."},
      {"agent error with exception type name skipped",
       Http("send failed", std::make_shared<InvalidStateError>("InvalidOperationException: bad state",
                                                               Socket(SocketErrorKind::kConnectionRefused))),
       "connection refused"},
      {"agent error trimmed", std::make_shared<ArgumentError>("  Server URL is invalid.  "), "Server URL is invalid."},
      {"blank agent error skipped",
       std::make_shared<NotSupportedError>(" ", std::make_shared<TimeoutError>("deadline")), "request timed out"},
      {"canceled", std::make_shared<CanceledError>("The operation was canceled."), "network request failed"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE labels any failure with the row name, because every row runs in the same test.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OperatorLogDiagnostics::DescribeNetworkFailure(*c.chain), c.expected);
  }
}

TEST(OperatorLogDiagnosticsTest, NonAgentExceptionIsAGenericFailure) {
  EXPECT_EQ(OperatorLogDiagnostics::DescribeNetworkFailure(std::runtime_error("boom")), "network request failed");
  // Passed as a plain std::exception, this error reaches the Error overload through the cast, so
  // its socket root is still classified.
  const HttpRequestError error("wrapped", std::nullopt, Socket(SocketErrorKind::kHostNotFound));
  EXPECT_EQ(OperatorLogDiagnostics::DescribeNetworkFailure(static_cast<const std::exception&>(error)),
            "host not found");
}

TEST(OperatorLogDiagnosticsTest, TlsClassification) {
  const auto partial = Http("send failed", Tls("unable to get local issuer certificate (PartialChain)"));
  const auto refused = Http("send failed", Tls("remote certificate refused"));
  const auto socket = Http("send failed", Socket(SocketErrorKind::kConnectionRefused));
  EXPECT_TRUE(OperatorLogDiagnostics::IsPartialChainFailure(*partial));
  EXPECT_FALSE(OperatorLogDiagnostics::IsPartialChainFailure(*refused));
  // Here the HTTP error is its own root, so the word in its message does not make it a
  // partial-chain failure.
  EXPECT_FALSE(OperatorLogDiagnostics::IsPartialChainFailure(*Http("PartialChain")));
  EXPECT_TRUE(OperatorLogDiagnostics::IsTlsRelatedFailure(*refused, "anything"));
  // With a socket root, only the phrase can make this TLS-related.
  EXPECT_TRUE(OperatorLogDiagnostics::IsTlsRelatedFailure(*socket, "server Certificate expired"));
  EXPECT_TRUE(OperatorLogDiagnostics::IsTlsRelatedFailure(*socket, "tls handshake failed"));
  EXPECT_FALSE(OperatorLogDiagnostics::IsTlsRelatedFailure(*socket, "connection refused"));
  // The comparison is by address: the root of a one-level chain is the inner TLS object itself.
  EXPECT_EQ(&OperatorLogDiagnostics::GetRootCause(*partial), partial->Inner());
}

TEST(OperatorLogDiagnosticsTest, Vocabulary) {
  EXPECT_TRUE(OperatorLogDiagnostics::ContainsForbiddenLogVocabulary("an EXCEPTION occurred"));
  EXPECT_TRUE(OperatorLogDiagnostics::ContainsForbiddenLogVocabulary("InnerException"));
  EXPECT_FALSE(OperatorLogDiagnostics::ContainsForbiddenLogVocabulary("connection refused"));
  EXPECT_TRUE(OperatorLogDiagnostics::ContainsExceptionTypeName("a SocketException"));
  // The lower-case spelling misses the case-sensitive type-name check.
  EXPECT_FALSE(OperatorLogDiagnostics::ContainsExceptionTypeName("a socketexception"));
  EXPECT_EQ(OperatorLogDiagnostics::MapHttpRequestMessage(""), std::nullopt);
  // The match works on a substring, so the trailing "is known." does not matter.
  EXPECT_EQ(OperatorLogDiagnostics::MapHttpRequestMessage("No such host is known."), "host not found");
}

}  // namespace
}  // namespace Varnel::Shared::Diagnostics

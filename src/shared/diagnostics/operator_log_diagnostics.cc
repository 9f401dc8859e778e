/*
 * Turns an error chain into one fixed phrase for the operator log. DescribeNetworkFailure first
 * looks down the chain for a usable message from the agent's own error kinds. Next it classifies
 * the root cause by its kind. For an HTTP request error it then either steps into the inner error
 * or, when there is none, maps the HTTP message text. Anything unmatched becomes "network request
 * failed". The vocabulary helpers keep text that mentions exceptions or common exception type
 * names out of the result. Every function is static and shares no state.
 */
#include "shared/diagnostics/operator_log_diagnostics.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace Varnel::Shared::Diagnostics {
namespace {

constexpr char kConnectionRefused[] = "connection refused";
constexpr char kConnectionTimedOut[] = "connection timed out";
constexpr char kHostNotFound[] = "host not found";
constexpr char kNetworkUnreachable[] = "network unreachable";
constexpr char kNetworkConnectionFailed[] = "network connection failed";
constexpr char kTlsHandshakeFailed[] = "TLS handshake failed";
constexpr char kServerCertificateNotTrusted[] = "TLS handshake failed: server certificate not trusted";
constexpr char kChainIncomplete[] = "server certificate chain incomplete (platform CA may be missing or outdated)";
constexpr char kRequestTimedOut[] = "request timed out";
constexpr char kNetworkIoFailed[] = "network I/O failed";
constexpr char kNetworkRequestFailed[] = "network request failed";

// These names are matched as case-sensitive substrings by ContainsExceptionTypeName.
constexpr std::array<std::string_view, 9> kExceptionTypeNames = {
    "AuthenticationException", "HttpRequestException", "SocketException",
    "IOException",             "TimeoutException",     "DbUpdateException",
    "PostgresException",       "InvalidOperationException", "JsonException",
};

// Case-insensitive substring search that folds one byte at a time. The cast to unsigned char keeps
// bytes above 0x7F from reaching tolower as negative values.
bool ContainsIgnoringCase(std::string_view text, std::string_view needle) {
  return std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
           return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
         }) != text.end();
}

// Strips leading and trailing whitespace. The result points into the caller's buffer, so callers
// copy it before the buffer goes away.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

// Messages of these three kinds are the only ones that may reach the operator text unchanged.
bool IsProductKind(ErrorKind kind) {
  return kind == ErrorKind::kInvalidState || kind == ErrorKind::kNotSupported || kind == ErrorKind::kArgument;
}

}  // namespace

std::string OperatorLogDiagnostics::DescribeNetworkFailure(const Error& failure) {
  const Error* current = &failure;
  while (true) {
    // An agent message anywhere below the current error wins over root-cause classification. For
    // example, HTTP "send failed" wrapping InvalidState "Agent identity certificate is missing."
    // yields that sentence.
    if (auto product = TryDescribeProductFailure(*current)) return *product;

    const Error& root = current->RootCause();
    switch (root.Kind()) {
      case ErrorKind::kSocket:
        // The cast guards against an error whose kind says socket but whose type is not
        // SocketError; such an error gets the generic connection phrase.
        if (const auto* socket = dynamic_cast<const SocketError*>(&root)) return DescribeSocketFailure(*socket);
        return kNetworkConnectionFailed;
      case ErrorKind::kTls:
        if (const auto* tls = dynamic_cast<const TlsError*>(&root)) return DescribeTlsFailure(*tls);
        return kTlsHandshakeFailed;
      case ErrorKind::kTimeout:
        return kRequestTimedOut;
      case ErrorKind::kIo:
        return kNetworkIoFailed;
      default:
        break;
    }

    // Only an HTTP request error lets the walk continue. A chain whose root matched nothing and
    // whose current error is of any other kind ends as "network request failed".
    if (current->Kind() != ErrorKind::kHttpRequest) break;
    // When an inner error exists, the HTTP message is never read. For example, HTTP "Connection
    // refused" over a JSON error moves to the JSON error, matches nothing there and yields the
    // generic phrase.
    if (current->Inner() != nullptr) {
      current = current->Inner();
      continue;
    }
    // Only the innermost HTTP error's own message is mapped; a blank or filtered message falls
    // through to the generic phrase.
    if (auto mapped = MapHttpRequestMessage(current->Message())) return *mapped;
    break;
  }
  return kNetworkRequestFailed;
}

std::string OperatorLogDiagnostics::DescribeNetworkFailure(const std::exception& failure) {
  if (const auto* error = dynamic_cast<const Error*>(&failure)) return DescribeNetworkFailure(*error);
  return kNetworkRequestFailed;
}

// The phrase check ignores case, so "server Certificate expired" counts as TLS-related even when
// the root is a socket error.
bool OperatorLogDiagnostics::IsTlsRelatedFailure(const Error& failure, std::string_view phrase) {
  if (failure.RootCause().Kind() == ErrorKind::kTls) return true;
  return ContainsIgnoringCase(phrase, "TLS") || ContainsIgnoringCase(phrase, "certificate");
}

// Only the root's message is examined, so "PartialChain" in an outer HTTP message does not count.
bool OperatorLogDiagnostics::IsPartialChainFailure(const Error& failure) {
  const Error& root = failure.RootCause();
  return root.Kind() == ErrorKind::kTls && ContainsIgnoringCase(root.Message(), "PartialChain");
}

std::optional<std::string> OperatorLogDiagnostics::TryDescribeProductFailure(const Error& failure) {
  // A skipped entry does not stop the walk. For example, InvalidState "InvalidOperationException:
  // bad state" is passed over, and the search goes on to its inner errors.
  for (const Error* current = &failure; current != nullptr; current = current->Inner()) {
    if (!IsProductKind(current->Kind())) continue;
    const std::string_view message = Trim(current->Message());
    if (message.empty() || ContainsForbiddenLogVocabulary(message) || ContainsExceptionTypeName(message)) continue;
    // The trimmed text is returned, so "  Server URL is invalid.  " becomes "Server URL is
    // invalid.".
    return std::string(message);
  }
  return std::nullopt;
}

const Error& OperatorLogDiagnostics::GetRootCause(const Error& failure) { return failure.RootCause(); }

std::string OperatorLogDiagnostics::DescribeSocketFailure(const SocketError& error) {
  switch (error.SocketKind()) {
    case SocketErrorKind::kConnectionRefused:
      return kConnectionRefused;
    case SocketErrorKind::kHostNotFound:
      return kHostNotFound;
    case SocketErrorKind::kNetworkUnreachable:
      return kNetworkUnreachable;
    case SocketErrorKind::kTimedOut:
      return kConnectionTimedOut;
    // Unlisted kinds, such as a reset connection, get the generic connection phrase.
    default:
      return kNetworkConnectionFailed;
  }
}

std::string OperatorLogDiagnostics::DescribeTlsFailure(const TlsError& failure) {
  const std::string& message = failure.Message();
  // This test comes first, so a message that mentions both a partial chain and a remote
  // certificate reports the incomplete chain.
  if (ContainsIgnoringCase(message, "PartialChain")) return kChainIncomplete;
  if (ContainsIgnoringCase(message, "RemoteCertificateValidationCallback") ||
      ContainsIgnoringCase(message, "remote certificate") || ContainsIgnoringCase(message, "certificate is invalid")) {
    return kServerCertificateNotTrusted;
  }
  return kTlsHandshakeFailed;
}

std::optional<std::string> OperatorLogDiagnostics::MapHttpRequestMessage(std::string_view message) {
  if (Trim(message).empty()) return std::nullopt;
  // The mappings are tested before the filters, so a message that says "timed out" still maps to
  // "request timed out" even if it also mentions an exception.
  if (ContainsIgnoringCase(message, "connection refused")) return kConnectionRefused;
  // "timeout" also catches wording such as "The request timeout elapsed.".
  if (ContainsIgnoringCase(message, "timed out") || ContainsIgnoringCase(message, "timeout")) return kRequestTimedOut;
  if (ContainsIgnoringCase(message, "name or service not known") || ContainsIgnoringCase(message, "No such host")) {
    return kHostNotFound;
  }
  if (ContainsForbiddenLogVocabulary(message) || ContainsIgnoringCase(message, "error occurred while sending") ||
      ContainsIgnoringCase(message, "SSL connection could not be established")) {
    return std::nullopt;
  }
  // An unmatched, unfiltered message is returned untrimmed, such as a status-code sentence.
  return std::string(message);
}

bool OperatorLogDiagnostics::ContainsForbiddenLogVocabulary(std::string_view text) {
  // "innerexception" contains "exception"; both are listed for clarity.
  return ContainsIgnoringCase(text, "exception") || ContainsIgnoringCase(text, "innerexception");
}

bool OperatorLogDiagnostics::ContainsExceptionTypeName(std::string_view text) {
  // The search is case-sensitive, so "a socketexception" passes here.
  return std::any_of(kExceptionTypeNames.begin(), kExceptionTypeNames.end(),
                     [&](std::string_view name) { return text.find(name) != std::string_view::npos; });
}

}  // namespace Varnel::Shared::Diagnostics

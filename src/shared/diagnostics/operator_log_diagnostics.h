// Reduces the error chain of a failed network request to one short, fixed
// operator phrase ("connection refused", "TLS handshake failed: server
// certificate not trusted", ...), and lets the agent's own failure messages
// through only when they carry no exception wording.
//
// Walks the chain built from shared/diagnostics/errors.h: SocketError (by its
// kind), TlsError, TimeoutError, IoError, HttpRequestError with its inner
// cause, and the agent's InvalidState/NotSupported/Argument errors.
//
// Stateless; any thread.
#ifndef VARNEL_SHARED_DIAGNOSTICS_OPERATOR_LOG_DIAGNOSTICS_H_
#define VARNEL_SHARED_DIAGNOSTICS_OPERATOR_LOG_DIAGNOSTICS_H_

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "shared/diagnostics/errors.h"

namespace Varnel::Shared::Diagnostics {

class OperatorLogDiagnostics {
 public:
  OperatorLogDiagnostics() = delete;

  // One operator phrase for the chain; never empty.
  static std::string DescribeNetworkFailure(const Error& failure);
  // Same for any caught exception; one that is not an Error gives
  // "network request failed".
  static std::string DescribeNetworkFailure(const std::exception& failure);

  // True when the root cause is a TLS failure, or `phrase` mentions "TLS" or
  // "certificate" (any case).
  static bool IsTlsRelatedFailure(const Error& failure, std::string_view phrase);

  // True when the root cause is a TLS failure whose message contains
  // "PartialChain" (any case).
  static bool IsPartialChainFailure(const Error& failure);

  // The first trimmed message of an invalid-state, not-supported or argument
  // error in the chain (outermost first) that is not blank and carries no
  // forbidden vocabulary and no exception type name.
  static std::optional<std::string> TryDescribeProductFailure(const Error& failure);

  static const Error& GetRootCause(const Error& failure);
  static std::string DescribeSocketFailure(const SocketError& error);
  static std::string DescribeTlsFailure(const TlsError& failure);

  // A phrase for an HTTP failure's own message, the message itself, or
  // nothing (blank, or wording that must not reach operators).
  static std::optional<std::string> MapHttpRequestMessage(std::string_view message);

  // "exception" / "innerexception" in any case.
  static bool ContainsForbiddenLogVocabulary(std::string_view text);
  // A common exception type name such as "SocketException" (case-sensitive).
  static bool ContainsExceptionTypeName(std::string_view text);
};

}  // namespace Varnel::Shared::Diagnostics

#endif  // VARNEL_SHARED_DIAGNOSTICS_OPERATOR_LOG_DIAGNOSTICS_H_

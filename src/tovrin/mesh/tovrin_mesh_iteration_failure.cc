/*
 * Turns an exception thrown during a mesh tick into a one-line reason that ends with the stage the
 * tick had reached. Describe first sends any exception that is not a diagnostics Error to the
 * generic "rejected or unavailable" line. An HttpRequestError is described by its status code, or
 * by its root cause when no status came back. Any other Error is described by its kind, and kinds
 * with no case of their own get the same generic line. The helpers here build the stage suffix and
 * the timeout text, and test for a word without regard to case.
 */
#include "tovrin/mesh/tovrin_mesh_iteration_failure.h"

#include <algorithm>
#include <cctype>

#include "shared/diagnostics/errors.h"

namespace Varnel::Tovrin::Mesh {
namespace {

using Shared::Diagnostics::Error;
using Shared::Diagnostics::ErrorKind;

std::string StageTail(std::string_view stage) { return " (stage: " + std::string(stage) + ")"; }

// Each char goes through unsigned char before tolower, because a byte above 0x7F passed as a
// negative char is outside tolower's allowed range.
bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
  const auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

std::string TimedOut(std::string_view stage) {
  return "varnel did not respond in time during " + std::string(stage) + "; check hub reachability and try again";
}

}  // namespace

std::string TovrinMeshIterationFailure::Describe(const std::exception& failure, std::string_view stage) {
  const auto* error = dynamic_cast<const Error*>(&failure);
  if (error == nullptr) return "varnel request was rejected or unavailable during " + std::string(stage);
  // This runs before the switch on Kind(), so an HTTP error never reaches that switch: it is
  // described only by its status or its root cause.
  if (const auto* http = dynamic_cast<const Shared::Diagnostics::HttpRequestError*>(error)) {
    if (const std::optional<int> status = http->Status()) {
      switch (*status) {
        case 401:
        // 401 and 403 share the certificate text; a status with no case, say 418, gives "varnel
        // returned HTTP 418 for tovrin request (stage: …)".
        case 403: return "client certificate was rejected for tovrin requests" + StageTail(stage);
        case 404: return "tovrin API is not available on this varnel (update the hub)" + StageTail(stage);
        case 500: return "varnel tovrin handler failed (check hub logs and database migrations)" + StageTail(stage);
        case 503: return "varnel is not ready for tovrin requests (retry shortly)" + StageTail(stage);
        default:
          return "varnel returned HTTP " + std::to_string(*status) + " for tovrin request" + StageTail(stage);
      }
    }
    // No answer came. A request that ran out of time is reported as such.
    const ErrorKind cause = error->RootCause().Kind();
    // The root cause's kind is read, not the wrapper's, so a timeout or cancellation inside the
    // request is reported as a timeout; any other cause reads as unreachable.
    if (cause == ErrorKind::kTimeout || cause == ErrorKind::kCanceled) return TimedOut(stage);
    return "could not reach the varnel" + StageTail(stage);
  }
  switch (error->Kind()) {
    case ErrorKind::kJson: return "tovrin response could not be read" + StageTail(stage);
    case ErrorKind::kCanceled:
    case ErrorKind::kTimeout: return TimedOut(stage);
    case ErrorKind::kIo: return "connection to the varnel was interrupted during " + std::string(stage);
    case ErrorKind::kSocket:
    case ErrorKind::kTls: return "could not reach the varnel" + StageTail(stage);
    case ErrorKind::kInvalidState:
      // The phrase may appear in any casing; any other invalid-state message falls through to the
      // generic line.
      if (ContainsIgnoreCase(error->Message(), "Reflection-based serialization")) {
        return "tovrin request payload could not be encoded on this agent build" + StageTail(stage) +
               "; report to support";
      }
      break;
    default: break;
  }
  return "varnel request was rejected or unavailable during " + std::string(stage);
}

}  // namespace Varnel::Tovrin::Mesh

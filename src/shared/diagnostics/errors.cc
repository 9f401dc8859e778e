#include "shared/diagnostics/errors.h"

#include <netdb.h>

#include <cerrno>

namespace Varnel::Shared::Diagnostics {

Error::Error(ErrorKind kind, std::string message, std::shared_ptr<const Error> inner)
    : kind_(kind), message_(std::move(message)), inner_(std::move(inner)) {}

Error::~Error() = default;

const Error& Error::RootCause() const noexcept {
  const Error* current = this;
  while (current->inner_) current = current->inner_.get();
  return *current;
}

std::shared_ptr<const Error> Error::Clone() const { return std::make_shared<Error>(*this); }

void Error::Rethrow() const { throw *this; }

SocketErrorKind SocketError::KindFromErrno(int error_number) noexcept {
  switch (error_number) {
    case ECONNREFUSED:
      return SocketErrorKind::kConnectionRefused;
    case ETIMEDOUT:
      return SocketErrorKind::kTimedOut;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return SocketErrorKind::kNetworkUnreachable;
    case ECONNRESET:
    case EPIPE:
      return SocketErrorKind::kConnectionReset;
    default:
      return SocketErrorKind::kOther;
  }
}

SocketErrorKind SocketError::KindFromGaiError(int gai_error) noexcept {
  switch (gai_error) {
    case EAI_NONAME:
    case EAI_AGAIN:
    case EAI_FAIL:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
      return SocketErrorKind::kHostNotFound;
    default:
      return SocketErrorKind::kOther;
  }
}

std::shared_ptr<const Error> CaptureError(const std::exception_ptr& error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const Error& e) {
    return e.Clone();
  } catch (const std::exception& e) {
    return std::make_shared<Error>(ErrorKind::kOther, e.what());
  } catch (...) {
    return std::make_shared<Error>(ErrorKind::kOther, "Unknown failure.");
  }
}

std::shared_ptr<const Error> CaptureCurrentError() { return CaptureError(std::current_exception()); }

}  // namespace Varnel::Shared::Diagnostics
